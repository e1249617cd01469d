/*
 * Starts the program by calling kestrilo::run; when run returns, main ends with status zero.
 */
#include "run.hpp"

int main() { kestrilo::run(); }
