#pragma once
// The bus interface modules a spectrometer configuration may name.

// Installs this layer's list of interface types in the framework's registry;
// idempotent. The spectrometer calls it before it creates any module.
void InstallBusInterfaces();
