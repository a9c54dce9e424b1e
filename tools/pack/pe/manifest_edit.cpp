// The two edits the packer makes of a manifest: the execution level and
// the DPI awareness. They find elements by their local name, whatever
// prefix their namespace has.
#include "tools/pack/pe/manifest.h"

#include "tools/pack/pe/manifest_scan.h"

namespace {

// Removes every element called name (with its content).
void manifest_remove_element(std::string& text, const std::string& name)
{
    ManifestTag tag;
    size_t from = 0;
    while (manifest_find_element(text, name, tag, from)) {
        size_t end = manifest_element_end(text, tag);
        if (end == std::string::npos)
            return;
        text.erase(tag.start, end - tag.start);
        from = tag.start;
    }
}

// Inserts part in front of the root's closing tag; a root written as
// <assembly .../> is opened and closed around it.
void manifest_insert_before_end(std::string& text, const std::string& part)
{
    size_t at = 0;
    size_t root_end = std::string::npos;
    ManifestTag tag;
    ManifestTag root;
    bool root_seen = false;
    while (manifest_next_tag(text, at, tag)) {
        if (!root_seen && !tag.closing) {
            root = tag;
            root_seen = true;
        }
        if (tag.closing && tag.name == root.name)
            root_end = tag.start;
    }
    if (root_end != std::string::npos) {
        text.insert(root_end, part);
    } else if (root_seen && root.empty) {
        size_t slash = text.rfind('/', root.end - 1);
        text.replace(slash, root.end - slash, ">\n" + part + "</" + root.name + ">");
    }
}

}  // namespace

bool manifest_set_level(std::string& text, const std::string& level)
{
    ManifestTag element;
    if (!manifest_find_element(text, "requestedExecutionLevel", element)) {
        // A second trustInfo is no place for it: the loader reads one.
        if (manifest_find_element(text, "trustInfo", element))
            return false;
        manifest_insert_before_end(text, std::string("  <trustInfo xmlns=\"") + MANIFEST_ASM_V3 +
                                             "\">\n    <security>\n      <requestedPrivileges>\n"
                                             "        <requestedExecutionLevel level=\"" +
                                             level +
                                             "\" uiAccess=\"false\"/>\n      </requestedPrivileges>\n"
                                             "    </security>\n  </trustInfo>\n");
        return true;
    }
    std::string tag = text.substr(element.start, element.end - element.start);
    bool found = false;
    size_t value_at = 0;
    std::string old = manifest_attribute(tag, element.name_end - element.start, "level", found, &value_at);
    if (found)
        tag.replace(value_at, old.size(), level);
    else
        tag.insert(1 + element.name.size(), " level=\"" + level + "\"");
    text.replace(element.start, element.end - element.start, tag);
    return true;
}

void manifest_set_dpi_aware(std::string& text)
{
    manifest_remove_element(text, "dpiAware");
    manifest_remove_element(text, "dpiAwareness");
    const std::string settings =
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>";
    ManifestTag element;
    if (manifest_find_element(text, "windowsSettings", element)) {
        if (!element.empty) {
            text.insert(element.end, settings);
            return;
        }
        // <windowsSettings .../> opens with its attributes and closes after the settings.
        size_t slash = text.rfind('/', element.end - 1);
        text.replace(slash, element.end - slash, ">" + settings + "</" + element.name + ">");
        return;
    }
    manifest_insert_before_end(text, std::string("  <application xmlns=\"") + MANIFEST_ASM_V3 +
                                         "\">\n    <windowsSettings>" + settings +
                                         "</windowsSettings>\n  </application>\n");
}

