/*
 * Hands the arguments on unchanged; runProgram's return value becomes the exit code.
 */
#include "app/EntryPoint.h"

int main(int argc, char** argv) { return kv::runProgram(argc, argv); }
