// What a second launch does before it exits: hand its arguments over.
#include <string>
#include <vector>

#include "desktop/core/single_instance.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    quillmet::desktop::hand_over(argv[1], std::vector<std::string>(argv, argv + argc));
    return 0;
}
