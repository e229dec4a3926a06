// The unit that builds the precompiled headers every library and test reuses.
