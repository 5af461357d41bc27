// Program entry: hands over to the application, which ends the process itself.
#include "shell/app.hpp"

int main(int argc, char** argv) { zelk::shell::run(argc, argv); }
