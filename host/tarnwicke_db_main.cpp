#include <csignal>
#include <iostream>

#include "host/db_tool.h"

int main(int argc, char** argv)
{
    // A write past the file size limit fails with EFBIG and is reported
    // like a full disk, instead of the signal ending the tool.
    std::signal(SIGXFSZ, SIG_IGN);
    return runDbTool(argc, argv, std::cout, std::cerr);
}
