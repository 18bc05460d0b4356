/* Stands in for the GL driver and its LLVM in process_environment_test.cpp:
   linked as Mesa's libraries are, and doing nothing when opened. */
int quillmet_gl_fixture(void) {
    return 0;
}
