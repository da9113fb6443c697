/*
 * The process entry point: run_main gets the arguments unchanged and its result becomes the exit
 * status.
 */
#include "commands/startup.hpp"

int main(int argc, char** argv) { return vorn::commands::run_main(argc, argv); }
