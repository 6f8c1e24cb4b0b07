// Placeholder until the stack lands; keeps the library non-empty.
namespace rns { int version_major() { return 0; } }
