// Process entry of the desktop application: prepares the state and the server, then loads and
// runs the GTK shell.
#include "app/run.hpp"
#include "app/shell_module.hpp"

int main(int argc, char** argv) {
    mirrowdale::app::end_process(
        mirrowdale::app::run(argc, argv, mirrowdale::app::load_desktop_shell,
                             {.prepare_before_shell = true, .preload_shell = mirrowdale::app::preload_desktop_shell}));
}
