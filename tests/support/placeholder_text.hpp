// The exact bytes of the config.json that the companion writes when none is present.
#pragma once

#include <string_view>

namespace qu4rn::testing {

inline constexpr std::string_view kPlaceholderText =
    "{\n"
    "  \"companion\": {\n"
    "    \"qu4rn_wineprefix\": \"path/to/prefix\",\n"
    "    \"qu4rn_Proton_wine64\": \"Path/to/proton/wine64\",\n"
    "    \"exiftool_quarnconfig\": \"Path/to/QuarnTags.cfg\",\n"
    "    \"screenshot_path\": "
    "\"Path/to/Bottles/Qu4rn-Bottle/drive_c/ProgramData/Quarn/screenshots/\",\n"
    "    \"photo_key\": \"Home\"\n"
    "  },\n"
    "  \"games\": []\n"
    "}";

}  // namespace qu4rn::testing
