// Host of the precompiled GoogleTest header shared by the test programs (cmake/Deliverable.cmake):
// the header comes in through the compiler's -include; this program defines no test.
