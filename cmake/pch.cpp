// The target that builds the precompiled header every other target reuses.
