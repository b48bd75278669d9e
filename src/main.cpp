/*
 * Hands the command line to TServerModule::main and returns its result.
 */
#include "app/ServerModule.hpp"

int main(int argc, char** argv) { return TServerModule::main(argc, argv); }
