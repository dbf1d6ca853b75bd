/* Anchor for the shared libraries: the code comes from the engine archive. */
