/* A library of the same name as one the system has (libz.so.1), packed
   beside the probe: the probe sees this one only if the run directory comes
   first in the library search. */
__attribute__((visibility("default"))) const char* zlibVersion(void)
{
    return "molber-probe";
}
