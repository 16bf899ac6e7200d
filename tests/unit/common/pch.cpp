// The one source of the target that builds the unit tests' shared precompiled header.
