#include "menutexts.h"

namespace lumetra {

namespace {

const std::array<MenuTexts, 8> kMenus = {{
    {143,
     "菜单",
     {"串口设置", "系统设置", "波形功率阈值设置", "摆动程序编辑", "用户登录", "用户管理", "注销",
      "监控激光器功率(IPG)", "波形名称备注", "功率映射"}},
    {144,
     "Menu",
     {"Com Settings", "System Settings", "WavePowerParamSettings", "Swing Laser Settings", "Login On",
      "User Manager", "Login off", "Laser Power Deletction(IPG)", "WaveName Reset", "Power List Settings"}},
    {145,
     "Menü",
     {"Einstellungen für serielle Ports", "Systemeinstellungen", "Einstellung der Wellenform-Leistungsschwelle",
      "Swing-Programm-Editor", "Benutzeranmeldung", "Benutzerverwaltung", "Stornierung",
      "Laserleistung überwachen(IPG)", "Wellenformname Bemerkungen", "Power Mapping"}},
    {146,
     "menú",
     {"Configuración del puerto serie", "Configuración del sistema",
      "Configuración del umbral de potencia de la forma de onda", "Edición del programa Swing",
      "Inicio de sesión del usuario", "Gestión de usuarios", "Cancelar", "Monitorear la Potencia del láser (IPG)",
      "Nombre de la forma de onda Nota", "Mapeo de potencia"}},
    {147,
     "étlap",
     {"Soros port beállítás", "Rendszerbeállítás", "Hullékszín határérték beállítása",
      "Példányos program szerkesztése", "Felhasználó bejelentkezés", "Felhasználókezelés", "Kilépés",
      "a lásererő monitorozása(IPG)", "hullámformanév", "erőmappa"}},
    {148,
     "menu",
     {"Pengaturan Port Seri", "Pengaturan Sistem", "Pengaturan Ambang Daya Gelombang", "Pengeditan Program Ayunan",
      "Masuk Pengguna", "Manajemen Pengguna", "Log Out", " \u200CMonitor Daya Laser(IPG)",
      "Catatan Nama Bentji Gelombang", "Peta Daya"}},
    {149,
     "Меню",
     {"Настройка последовательного порта", "Настройки системы", "Порог мощности волны", "Изменить программу",
      "\nВход пользователя", "Управление пользователями", "аннулировать", "Мониторинг мощности лазера (IPG)",
      "Название волны", "отображение мощности"}},
    {150,
     "Menu",
     {"Paramètres du port série", "Paramètres système", "Paramètres du seuil de puissance de forme d'onde",
      "Édition du programme de balayage", "Connexion utilisateur", "Gestion des utilisateurs", "Déconnexion",
      "Surveillance de la puissance du laser(IPG)", "Remarque sur le nom de la forme d'onde",
      "Mappage de puissance"}},
}};

} // namespace

const MenuTexts& MenuForResource(int resourceId)
{
    for (const MenuTexts& m : kMenus)
        if (m.resourceId == resourceId)
            return m;
    return kMenus[0];
}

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
        return "关于 Lumetra(&A)...";
    }
}

} // namespace lumetra
