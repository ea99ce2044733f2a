// Process entry of the desktop application: hands the process to run with the GTK shell.
#include "lib.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) { mirrowdale::end_process(mirrowdale::run(argc, argv, mirrowdale::shell::make_gtk_shell)); }
