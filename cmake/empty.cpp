// Anchor source: the shared library is made of the module archives.
