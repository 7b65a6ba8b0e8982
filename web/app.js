// Placeholder script: the interface is not built yet.
