#pragma once
// The property group a driver lists its settings under unless it names its
// own; one definition, as the drivers' sources are compiled in batches.
inline constexpr const char* kGroup = "General";
