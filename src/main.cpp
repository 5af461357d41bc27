// Program entry: hands over to the application.
#include "shell/app.hpp"

int main(int argc, char** argv) { return zelk::shell::run(argc, argv); }
