// Placeholder until the kernel sources land.
