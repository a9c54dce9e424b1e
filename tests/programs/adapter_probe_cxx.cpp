// A C++ console program: its main, renamed, has C++ linkage, and the entry
// that calls it is made in C++ too. Prints its arguments, one a line, and
// returns their count.
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        std::cout << std::string(argv[i]) << "\n";
    return argc - 1;
}
