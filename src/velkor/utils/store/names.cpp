// Register names become file names of the store: one that no file system
// can hold (a NUL character, too long) is refused before anything is written.
#include "common.h"

#include <string>

namespace velkor::store {

namespace {

// Longest register name, in UTF-8 bytes: the name (and its escaped file form)
// with its extension must fit the 255 bytes of a file name.
constexpr size_t kMaxNameBytes = 250;

}  // namespace

void check_register_name(handle name_arg, handle what_arg, handle file_name) {
    std::string name = nb::cast<std::string>(name_arg);
    std::string what = nb::cast<std::string>(what_arg);
    std::string shown = name.size() > 60 ? name.substr(0, 60) + "..." : name;
    if (name.find('\0') != std::string::npos)
        kit::raise(PyExc_ValueError, "Invalid " + what + " '" + kit::repr_of(name_arg).substr(0, 80) +
                                         "': it must not contain the NUL character.");
    std::string file = file_name.is_none() ? name : nb::cast<std::string>(file_name);
    if (file.size() > kMaxNameBytes)
        kit::raise(PyExc_ValueError, "Invalid " + what + " '" + shown + "': it is " + std::to_string(file.size()) +
                                         " bytes long as a file name; at most " + std::to_string(kMaxNameBytes) +
                                         " are allowed.");
}

}  // namespace velkor::store
