/*
 * Passes the command line to cmd::Main, whose result becomes the exit code.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) { return vorta::cmd::Main(argc, argv); }
