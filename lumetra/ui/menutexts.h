// The eight menus of the main window, one per language: one popup with the
// same ten commands, separated after the third, fourth and seventh item.
// Each text carries its letter for the keyboard ("&"), one per item of its
// menu with the production record's and About's.
#pragma once

#include <array>
#include <string_view>

namespace lumetra {

inline constexpr std::array<int, 10> kMenuCommands = {32792, 32781, 32789, 32780, 32784,
                                                      32785, 32787, 32777, 32775, 32794};

struct MenuTexts {
    int resourceId;
    std::string_view popup;
    std::array<std::string_view, 10> items; // in kMenuCommands order
};

// A separator follows the item at each of these positions (0-based).
inline constexpr std::array<int, 3> kMenuSeparatorsAfter = {2, 3, 6};

// The menu of a menu resource 143 … 150; any other number gives 143's.
const MenuTexts& MenuForResource(int resourceId);

// The About command that stands in for the system menu's item, with its
// text in the menu's language.
inline constexpr int kAboutCommand = 16;
std::string_view AboutItemText(int resourceId);

} // namespace lumetra
