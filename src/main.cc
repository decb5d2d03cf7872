/*
 * Hands the command line to ospick::run and returns its status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) {
    return ospick::run(argc, argv);
}
