/*
 * Hands the command line to `kr::run`; once that returns, the exit status is 0.
 */
#include "lib/run.h"

int main(int argc, char** argv) {
    kr::run(argc, argv);
}
