/*
 * Holds the main-window menu texts for resources 143 to 150 and looks them up by resource number.
 * MenuForResource returns one fixed MenuTexts entry. AboutItemText gives the matching About label.
 * Both fall back to the Chinese texts of 143 for any unknown number, so the popup and its About
 * item stay in one language.
 */
#include "menutexts.h"

namespace lumetra {

namespace {

// Entries run 143 zh, 144 en, 145 de, 146 es, 147 hu, 148 id, 149 ru, 150 fr. This differs from
// ManualFileName's language order, so resourceId − 143 is not that language index. Within each
// entry, items must stay in kMenuCommands order, because position i labels command i.
const std::array<MenuTexts, 8> kMenus = {{
    {143,
     "菜单(&M)",
     {"串口设置(&C)", "系统设置(&S)", "波形功率阈值设置(&L)", "摆动程序编辑(&W)", "用户登录(&I)", "用户管理(&U)",
      "注销(&O)", "监控激光器功率(IPG)(&M)", "波形名称备注(&N)", "功率映射(&P)"}},
    {144,
     "&Menu",
     {"&Com Settings", "&System Settings", "Wave&PowerParamSettings", "S&wing Laser Settings", "&Login On",
      "&User Manager", "Login o&ff", "Laser Power &Deletction(IPG)", "Wave&Name Reset", "Power L&ist Settings"}},
    {145,
     "&Menü",
     {"Einstellungen für serielle &Ports", "&Systemeinstellungen", "Einstellung der Wellenform-&Leistungsschwelle",
      "S&wing-Programm-Editor", "Benutzer&anmeldung", "Benutzer&verwaltung", "S&tornierung",
      "Laserleistung &überwachen(IPG)", "Wellenform&name Bemerkungen", "Power &Mapping"}},
    {146,
     "&menú",
     {"Configuración del puerto &serie", "Configuración del siste&ma",
      "Configuración del &umbral de potencia de la forma de onda", "Edición del programa S&wing",
      "&Inicio de sesión del usuario", "&Gestión de usuarios", "&Cancelar", "Monitorear la &Potencia del láser (IPG)",
      "&Nombre de la forma de onda Nota", "Map&eo de potencia"}},
    {147,
     "&étlap",
     {"&Soros port beállítás", "&Rendszerbeállítás", "Hullékszín &határérték beállítása",
      "&Példányos program szerkesztése", "Felhasználó &bejelentkezés", "Felhasználó&kezelés", "Ki&lépés",
      "a lásererő &monitorozása(IPG)", "hullám&formanév", "&erőmappa"}},
    {148,
     "&menu",
     {"Pengaturan Port &Seri", "Pengaturan S&istem", "Pengaturan &Ambang Daya Gelombang", "Pengeditan Program Ay&unan",
      "&Masuk Pengguna", "Manajemen Pen&gguna", "&Log Out", " \u200CMonitor &Daya Laser(IPG)",
      "Catatan &Nama Bentji Gelombang", "&Peta Daya"}},
    {149,
     "&Меню",
     {"Настройка &последовательного порта", "Настройки &системы", "Порог &мощности волны", "&Изменить программу",
      "\n&Вход пользователя", "&Управление пользователями", "&аннулировать", "Мониторинг мощности &лазера (IPG)",
      "&Название волны", "ото&бражение мощности"}},
    {150,
     "&Menu",
     {"Paramètres du port &série", "Paramètres s&ystème", "Paramètres du s&euil de puissance de forme d'onde",
      "Édition du programme de &balayage", "&Connexion utilisateur", "&Gestion des utilisateurs", "&Déconnexion",
      "S&urveillance de la puissance du laser(IPG)", "&Remarque sur le nom de la forme d'onde",
      "&Mappage de puissance"}},
}};

} // namespace

// A linear search over eight entries. The reference returned points into static storage, so it
// stays valid for the whole run.
const MenuTexts& MenuForResource(int resourceId)
{
    for (const MenuTexts& m : kMenus)
        if (m.resourceId == resourceId)
            return m;
    return kMenus[0];
}

// Each returned view refers to a string literal, so it never dangles.
std::string_view AboutItemText(int resourceId)
{
    switch (resourceId) {
    case 144:
        return "&About Lumetra...";
    case 145:
        return "Ü&ber Lumetra...";
    case 146:
        return "&Acerca de Lumetra...";
    case 147:
        return "&Névjegy: Lumetra...";
    case 148:
        return "&Tentang Lumetra...";
    case 149:
        return "&О программе Lumetra...";
    case 150:
        return "À &propos de Lumetra...";
    default:
        // This case covers 143 and any number not listed above, matching MenuForResource's
        // fallback.
        return "关于 Lumetra(&A)...";
    }
}

} // namespace lumetra
