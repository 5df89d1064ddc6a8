// The one source of each test precompiled-header target (rvl_test_pch_*,
// cmake/RavlenTesting.cmake): the target exists to make the precompiled
// header the test programs reuse, and has nothing of its own to compile.
