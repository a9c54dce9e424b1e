// The names of the RT_RCDATA resources in which a packed image stores its
// settings. The launcher finds them with FindResourceW, which matches a
// string name in upper case, so each name is upper case.
#pragma once

// The entry's kind and fixed arguments (entry_record.h). Absent: the image
// runs an application library.
#define IMAGE_CONFIG_ENTRY_RESOURCE "MOLBER_ENTRY"
// A run-directory template (template_record.h); the launcher expands it in
// place of TARGET_DIR_SPEC.
#define IMAGE_CONFIG_RUN_DIR_RESOURCE "MOLBER_RUN_DIR"
// The cached mode: its presence selects the mode, and its text is the
// template of the folder that holds the cache's <key> directories.
#define IMAGE_CONFIG_CACHE_RESOURCE "MOLBER_CACHE"
// The environment the application runs with: NAME=VALUE settings
// (env_record.h), set for either kind of entry.
#define IMAGE_CONFIG_ENV_RESOURCE "MOLBER_ENV"
// The payload's key (key_record.h), the name of its cache directory: the
// cached mode's warm runs read it instead of hashing the payload.
#define IMAGE_CONFIG_KEY_RESOURCE "MOLBER_KEY"
