/* A plugin the probe opens by bare name at run time. */
__attribute__((visibility("default"))) int probe_plugin_value(void)
{
    return 7;
}
