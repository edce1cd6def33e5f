// The one unit that holds Asio's compiled functions (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
