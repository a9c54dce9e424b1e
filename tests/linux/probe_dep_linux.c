/* A library the probe application needs, packed beside it. */
__attribute__((visibility("default"))) int probe_dep_value(void)
{
    return 42;
}
