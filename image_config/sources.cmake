# The stored settings' sources, relative to the repository: shared by their
# library and the fuzz targets.
set(molber_image_config_sources
  image_config/text_list.cpp image_config/entry_record.cpp image_config/template_record.cpp
  image_config/env_record.cpp image_config/key_record.cpp)
