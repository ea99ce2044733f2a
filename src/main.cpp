// Process entry of the desktop application.
#include "lib.hpp"

int main(int argc, char** argv) { return mirrowdale::run(argc, argv); }
