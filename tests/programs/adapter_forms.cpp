// adapter_forms.c compiled as C++: each main form with C++ linkage rules.
#include "adapter_forms.c"
