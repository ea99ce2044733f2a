// Process entry of the desktop application: hands the process to run with the GTK shell.
#include "app/run.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) { mirrowdale::app::end_process(mirrowdale::app::run(argc, argv, mirrowdale::shell::make_gtk_shell)); }
