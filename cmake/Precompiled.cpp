// The one unit of a target that only precompiles headers for others (cmake/HarbinodePrecompiledHeaders.cmake).
