/*
 * Runs the whole program through quillmet::run; its return ends the process with status 0.
 */
#include "app/run.h"

int main() {
    quillmet::run();
}
