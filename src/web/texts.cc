// The text tables of both pages in English and Russian. Texts are plain text,
// never markup. A word in braces ({n}, {address}, …) is a placeholder the page
// script fills in; text between backticks is a command, shown in code style;
// "units" is the size formatter's comma-separated list of units.
//
// Three groups are loaded in this order into both tables, a later entry
// replacing an earlier one with the same key: the shared keys, the admin
// page's keys (with the keys both pages use), the local mail page's keys.
// del_text is in the last two groups with different texts; each page gets its
// own (PageTexts).
#include <span>
#include <string_view>

#include "web/web.h"

namespace web {
namespace {

// One text key with its English and Russian texts. All three views point at string literals, so
// they last for the whole program.
struct TextEntry {
  std::string_view key;
  std::string_view en;
  std::string_view ru;
};

// Loaded first, so an entry with the same key in a later group replaces these.
constexpr TextEntry kSharedTexts[] = {
    {"close", "Close", "Закрыть"},
    {"units", "B,KB,MB,GB,TB", "Б,КБ,МБ,ГБ,ТБ"},
};

// Its del_text is the one PageTexts puts back for admin.html after the merge has replaced it with
// the local group's text.
constexpr TextEntry kAdminTexts[] = {
    {"login_title", "Sign in", "Вход"},
    {"login_busy", "Signing in…", "Входим…"},
    {"copy", "Copy", "Копировать"},
    {"copied", "Copied", "Скопировано"},
    {"done", "Done", "Готово"},
    {"cancel", "Cancel", "Отмена"},
    {"nav_boxes", "Mailboxes", "Ящики"},
    {"nav_server", "Server", "Сервер"},
    {"nav_backup", "Backup", "Копия базы"},
    {"logout", "Sign out", "Выйти"},
    {"boxes_title", "Mailboxes", "Почтовые ящики"},
    {"add_btn", "Add", "Добавить"},
    {"col_used", "Used", "Занято"},
    {"col_letters", "Letters", "Письма"},
    {"badge_admin", "Administrator", "Администратор"},
    {"fingerprint", "Fingerprint", "Отпечаток"},
    {"edit", "Limits", "Лимиты"},
    {"save", "Save", "Сохранить"},
    {"reset", "Server default", "Как на сервере"},
    {"delete", "Delete", "Удалить"},
    {"limit_mb", "Size limit, MB", "Лимит размера, МБ"},
    {"limit_letters", "Letters limit", "Лимит писем"},
    {"add_title", "Add a mailbox", "Добавить ящик"},
    {"add_label", "Content of the user's key.pub file", "Содержимое файла key.pub пользователя"},
    {"add_submit", "Add mailbox", "Добавить ящик"},
    {"added_title", "Mailbox added", "Ящик добавлен"},
    {"del_title", "Delete the mailbox?", "Удалить ящик?"},
    {"del_label", "Type the address to confirm", "Введите адрес, чтобы подтвердить"},
    {"del_btn", "Delete mailbox", "Удалить ящик"},
    {"server_title", "Server", "Сервер"},
    {"srv_version", "Version", "Версия"},
    {"srv_uptime", "Uptime", "Работает"},
    {"srv_db", "Database size", "Размер базы"},
    {"srv_disk_free", "Free disk space", "Свободно на диске"},
    {"srv_boxes", "Mailboxes", "Ящики"},
    {"srv_letters", "Letters", "Письма"},
    {"srv_cert", "Certificate valid until", "Сертификат действует до"},
    {"unknown", "unknown", "неизвестно"},
    {"backup_title", "Backup", "Копия базы"},
    {"backup_text", "Download a copy of the whole database.", "Скачайте копию всей базы данных."},
    {"backup_btn", "Download database copy", "Скачать копию базы"},
    {"limit_saved", "Limits saved", "Лимиты сохранены"},
    {"attention", "Need attention", "Требуют внимания"},
    {"welcome_title", "Add your first colleague", "Добавьте первого коллегу"},
    {"err_clock", "Check the time on your computer.", "Проверьте время на компьютере."},
    {"err_clock_gap",
     "This computer's clock and the server's differ by {gap} (here {here}, server {server}). One "
     "of them is wrong: check the time here and on the server.",
     "Часы этого компьютера и сервера расходятся на {gap} (здесь {here}, на сервере {server}). "
     "Одни из них неверны: проверьте время здесь и на сервере."},
    {"err_stale",
     "It is out of date, already used, or this mailbox is not an administrator. Create a new link:",
     "Она устарела, уже использована, либо этот ящик не администратор. Создайте новую ссылку:"},
    {"err_forbidden", "This mailbox is not an administrator.", "Этот ящик не администратор."},
    {"err_unauthorized", "The session has ended. Sign in again with `ulvane admin`.",
     "Сеанс закончился. Войдите снова: `ulvane admin`."},
    {"err_restarted", "The server has just restarted. Create a new link with `ulvane admin`.",
     "Сервер только что перезапустился. Создайте новую ссылку: `ulvane admin`."},
    {"err_rate_limited", "Too many sign-in attempts. Try again in a moment.",
     "Слишком много попыток входа. Повторите через минуту."},
    {"err_busy", "A backup is already running. Try again in a moment.",
     "Копия уже делается. Повторите через минуту."},
    {"err_reauth", "A backup needs a fresh sign-in (under 5 minutes). Run `ulvane admin` again.",
     "Для копии нужен свежий вход (не старше 5 минут). Выполните `ulvane admin` снова."},
    {"err_exists", "This mailbox or key already exists.", "Такой ящик или ключ уже есть."},
    {"err_is_admin", "An administrator mailbox cannot be deleted.",
     "Ящик администратора удалить нельзя."},
    {"err_not_key_line",
     "This is not the line from key.pub. Ask for the key.pub file that `ulvane join` made.",
     "Это не строка из key.pub. Попросите файл key.pub, который сделала команда `ulvane join`."},
    {"err_bad_address",
     "The address is not valid: latin letters, digits, \".\", \"_\", \"-\" and one \"@\".",
     "Неверный адрес: латинские буквы, цифры, «.», «_», «-» и один «@»."},
    {"err_bad_key", "This is not an ulvane public key.", "Это не открытый ключ ulvane."},
    {"err_other_server", "The address is not on this server.", "Адрес не на этом сервере."},
    {"err_bad_limit", "The limit is out of range: it can only be lower than the server's.",
     "Лимит вне границ: он может быть только ниже лимита сервера."},
    {"err_bad_confirm", "The address does not match.", "Адрес не совпадает."},
    {"err_bad_request",
     "The request was not understood. Check the pasted key.pub line and try again.",
     "Запрос не понят. Проверьте вставленную строку key.pub и повторите."},
    {"err_too_large", "The request is too large.", "Запрос слишком большой."},
    {"err_unsupported", "Unsupported request type.", "Неподдерживаемый тип запроса."},
    {"err_cross_origin", "The request was refused as coming from another site.",
     "Запрос отклонён: он пришёл с другого сайта."},
    {"err_not_found", "Not found: the list may be out of date.",
     "Не найдено: список мог устареть."},
    {"err_internal", "Server error. Try again later.", "Ошибка сервера. Повторите позже."},
    {"err_network", "The server is not reachable.", "Сервер недоступен."},
    {"d_days", "d", "д"},
    {"d_hours", "h", "ч"},
    {"d_minutes", "min", "мин"},
    {"d_seconds", "s", "с"},
    {"limit_hint", "Empty: server default. Server maximum: {mb} MB and {letters} letters.",
     "Пусто: как на сервере. Максимум сервера: {mb} МБ и {letters} писем."},
    {"limit_range", "Allowed: up to {mb} MB and from 1 to {letters} letters.",
     "Допустимо: до {mb} МБ и от 1 до {letters} писем."},
    {"backup_saved", "Backup saved: {name} ({size})", "Копия сохранена: {name} ({size})"},
    {"db_moved",
     "The database file was removed or replaced while the server was running: the server refuses "
     "every change until it is restarted on the right file.",
     "Файл базы удалён или заменён, пока сервер работал: сервер не принимает изменений, пока его "
     "не перезапустят на нужном файле."},
    {"disk_low",
     "The disk holding the database is nearly full ({free} left): once it is full, letters can "
     "be neither stored nor deleted. Free some space on it.",
     "Диск с базой почти заполнен (осталось {free}): когда он заполнится, письма нельзя будет ни "
     "сохранить, ни удалить. Освободите на нём место."},
    {"backup_preparing", "Preparing the copy… A large database takes a while.",
     "Готовим копию… Большая база копируется не сразу."},
    {"backup_downloading", "Downloading: {done} of {total}", "Скачивается: {done} из {total}"},
    {"attention_item", "{address} ({pct}%)", "{address} ({pct}%)"},
    {"welcome_cmd", "ulvane join name@{name}", "ulvane join имя@{name}"},
    {"app_title", "ulvane admin", "Админка ulvane"},
    {"need_js", "This page needs JavaScript.", "Для этой страницы нужен JavaScript."},
    {"login_text",
     "Run this in a terminal on your computer:", "Выполните в терминале на своём компьютере:"},
    {"login_dead", "The link no longer works", "Ссылка больше не работает"},
    {"boxes_empty", "Add the first mailbox: paste the content of the user's key.pub file.",
     "Добавьте первый ящик: вставьте содержимое файла key.pub пользователя."},
    {"limit_empty", "Empty: server default.", "Пусто: как на сервере."},
    {"added_check", "Compare this fingerprint with the user over another channel.",
     "Сверьте этот отпечаток с пользователем по другому каналу."},
    {"added_next", "Tell the user to run:", "Пусть пользователь выполнит:"},
    {"welcome_text", "Ask them to run this command and send you the key.pub file:",
     "Попросите его выполнить эту команду и прислать вам файл key.pub:"},
    {"backup_contains",
     "The copy holds all mailboxes, their public keys, and all letters and notes as the server "
     "stores them: encrypted. It has no secret keys. Keep it as carefully as the server itself.",
     "В копии все ящики, их открытые ключи, все письма и заметки в том виде, как они лежат на "
     "сервере: зашифрованными. Секретных ключей в ней нет. Храните её так же бережно, как сам "
     "сервер."},
    {"del_text", "All its letters and notes will be lost for good:",
     "Все его письма и заметки пропадут насовсем:"},
};

// Loaded last, so its entries win in the merged tables. del_text there reads "They will be deleted
// from the server for good." for every page except admin.html.
constexpr TextEntry kLocalTexts[] = {
    {"nav_inbox", "Inbox", "Входящие"},
    {"nav_done", "Done", "Сделано"},
    {"nav_projects", "Projects", "Проекты"},
    {"nav_box", "My mailbox", "Мой ящик"},
    {"nav_notes", "Notes", "Заметки"},
    {"nav_contacts", "Contacts", "Контакты"},
    {"help_btn", "Shortcuts", "Клавиши"},
    {"search", "Search", "Поиск"},
    {"compose", "Write", "Написать"},
    {"select_all", "Select all", "Выбрать все"},
    {"act_done", "Done", "Сделано"},
    {"act_delete", "Delete", "Удалить"},
    {"act_reply", "Reply", "Ответить"},
    {"pick_mail", "Pick a letter to read.", "Выберите письмо, чтобы прочитать его."},
    {"compose_title", "New letter", "Новое письмо"},
    {"f_to", "To", "Кому"},
    {"f_project", "Project", "Проект"},
    {"f_action", "Action", "Цель"},
    {"f_subject", "Subject", "Тема"},
    {"f_body", "Text", "Текст"},
    {"default_project", "General", "Общее"},
    {"send", "Send", "Отправить"},
    {"sent", "Letter sent.", "Письмо отправлено."},
    {"empty_new", "Inbox is empty", "Входящих нет"},
    {"empty_held", "No letters to show", "Показать нечего"},
    {"empty_held_text", "The letters of this mailbox are held back: see the warnings above.",
     "Письма этого ящика задержаны: смотрите предупреждения выше."},
    {"empty_done", "No finished letters", "Сделанных писем нет"},
    {"empty_search", "Nothing found", "Ничего не найдено"},
    {"your_address", "Your address:", "Ваш адрес:"},
    {"from", "From", "От кого"},
    {"date", "Date", "Дата"},
    {"project", "Project", "Проект"},
    {"action", "Action", "Цель"},
    {"no_subject", "(no subject)", "(без темы)"},
    {"check_key", "Check the key", "Проверить ключ"},
    {"box_title", "My mailbox", "Мой ящик"},
    {"box_address", "Address", "Адрес"},
    {"box_fp", "Fingerprint", "Отпечаток"},
    {"notes_title", "Notes", "Заметки"},
    {"notes_save", "Save", "Сохранить"},
    {"notes_saved", "Notes saved.", "Заметки сохранены."},
    {"contacts_title", "Contacts", "Контакты"},
    {"contacts_known", "Colleagues whose keys are remembered", "Коллеги, чьи ключи запомнены"},
    {"contacts_empty", "No colleagues yet", "Коллег пока нет"},
    {"write_to", "Write", "Написать"},
    {"trust_title", "New key of a colleague", "Новый ключ коллеги"},
    {"trust_old", "Old fingerprint", "Старый отпечаток"},
    {"trust_new", "New fingerprint", "Новый отпечаток"},
    {"trust_go", "Accept the new key", "Принять новый ключ"},
    {"trust_done", "The new key is accepted.", "Новый ключ принят."},
    {"verify_code", "Verification code", "Код проверки"},
    {"verified", "Verified ✓", "Проверен ✓"},
    {"verified_tag", "verified", "проверен"},
    {"earlier_key", "earlier key", "прежний ключ"},
    {"earlier_key_note",
     "Signed with a key the sender has since replaced; the letter reached you before you saw the "
     "change.",
     "Подписано ключом, который отправитель с тех пор сменил; письмо пришло к вам до того, как вы "
     "увидели смену."},
    {"unverified_tag", "key not verified", "ключ не сверен"},
    {"unverified_go", "Verify", "Сверить"},
    {"unverified_note",
     "You have not compared this sender's key with them in person yet: the server could have "
     "given you a key of its own. Verify it.",
     "Ключ отправителя ещё не сверен с ним лично: сервер мог подсунуть свой ключ. Сверьте его."},
    {"verify_mark", "Mark as verified", "Отметить проверенным"},
    {"verify_title", "Verify the key", "Проверка ключа"},
    {"verify_match", "Codes match", "Коды совпали"},
    {"verify_done", "Marked as verified.", "Отмечено как проверенный."},
    {"key_move", "next / previous letter", "следующее / предыдущее письмо"},
    {"key_open", "open the letter", "открыть письмо"},
    {"key_done", "mark done", "отметить сделанным"},
    {"key_delete", "delete", "удалить"},
    {"key_reply", "reply", "ответить"},
    {"key_compose", "write a letter", "написать письмо"},
    {"key_search", "search", "поиск"},
    {"key_help", "this help", "эта подсказка"},
    {"nav_more", "More", "Ещё"},
    {"key_send", "send the letter", "отправить письмо"},
    {"replace_title", "Replace the draft?", "Заменить черновик?"},
    {"replace_keep", "Keep the draft", "Оставить черновик"},
    {"replace_go", "Replace", "Заменить"},
    {"undo", "Undo", "Отменить"},
    {"marked_done", "Marked as done", "Отмечено сделанным"},
    {"deleted", "Deleted", "Удалено"},
    {"search_clear", "Clear the search", "Очистить поиск"},
    {"go_inbox", "Go to Inbox", "Во входящие"},
    {"empty_project", "No letters in this project", "В этом проекте писем нет"},
    {"unread", "Unread", "Не прочитано"},
    {"mail_opened", "Letter opened", "Письмо открыто"},
    {"format_char", "invisible character {code}", "невидимый символ {code}"},
    {"onb_title", "Getting started", "С чего начать"},
    {"key_show", "Show all", "Показать всё"},
    {"key_hide", "Collapse", "Свернуть"},
    {"copy_keypub", "Copy key.pub", "Скопировать key.pub"},
    {"notes_conflict_title", "The notes have changed", "Заметки изменились"},
    {"notes_theirs", "New version (read only)", "Новая версия (только для чтения)"},
    {"notes_keep_mine", "Keep mine (overwrite)", "Оставить мою (перезаписать)"},
    {"notes_load_theirs", "Load the new one", "Загрузить новую"},
    {"ue_no_session", "The session has ended. Run `ulvane ui` again.",
     "Сеанс закончился. Запустите `ulvane ui` снова."},
    {"ue_bad_token", "The link is out of date or already used. Run `ulvane ui` again.",
     "Ссылка устарела или уже использована. Запустите `ulvane ui` снова."},
    {"ue_bad_host", "The request was refused.", "Запрос отклонён."},
    {"ue_cross_origin", "The request was refused as coming from another site.",
     "Запрос отклонён: он пришёл с другого сайта."},
    {"ue_unauthorized", "Your key is not registered on this server.",
     "Ваш ключ не зарегистрирован на этом сервере."},
    {"ue_clock", "The clock on your computer is wrong. Check the time.",
     "Часы на вашем компьютере неверны. Проверьте время."},
    {"ue_clock_gap",
     "This computer's clock and the mail server's differ by {gap} (here {here}, server {server}). "
     "One of them is wrong: check the time here, or tell the server's administrator.",
     "Часы этого компьютера и сервера почты расходятся на {gap} (здесь {here}, на сервере "
     "{server}). Одни из них неверны: проверьте время здесь или сообщите администратору "
     "сервера."},
    {"ue_restarted", "The server has just restarted. Try again in a minute.",
     "Сервер только что перезапустился. Повторите через минуту."},
    {"ue_unavailable", "The mail server is not reachable.", "Сервер почты недоступен."},
    {"ue_bad_response", "The mail server sent an answer that cannot be read.",
     "Сервер почты прислал непонятный ответ."},
    {"ue_bad_signature", "The signature does not match: the letter may be forged.",
     "Подпись не сходится: письмо могло быть подделано."},
    {"ue_key_changed", "The key of {address} has changed. Check it with the owner in person.",
     "У {address} сменился ключ. Уточните у владельца лично."},
    {"ue_no_recipient", "There is no such recipient.", "Такого получателя нет."},
    {"ue_other_server", "The address is not on this server.", "Адрес не на этом сервере."},
    {"ue_bad_address", "The address is not valid.", "Неверный адрес."},
    {"ue_no_subject", "Write a subject.", "Укажите тему письма."},
    {"ue_bad_action", "Pick an action.", "Выберите цель письма."},
    {"ue_secret", "The text contains a secret key and cannot be sent or saved.",
     "В тексте секретный ключ, такое отправлять и сохранять нельзя."},
    {"ue_too_large", "Too large: shorten the text.", "Слишком много: сократите текст."},
    {"ue_notes_conflict",
     "The notes were saved somewhere else while you were writing. Choose which version to keep.",
     "Пока вы писали, заметки сохранили в другом месте. Выберите, какую версию оставить."},
    {"ue_not_found", "There is no such letter.", "Письма с таким номером нет."},
    {"ue_bad_fingerprint",
     "These characters do not match the new fingerprint. Type at least its first 20 digits and "
     "letters.",
     "Эти символы не совпадают с новым отпечатком. Введите хотя бы первые 20 его цифр и букв."},
    {"ue_repeated",
     "The server sent this letter again under another number: it repeats letter №{first}, "
     "which you have already been shown.",
     "Сервер прислал это письмо повторно под другим номером: оно повторяет письмо №{first}, "
     "которое вам уже показано."},
    {"ue_bad_request", "The request was not understood.", "Запрос не понят."},
    {"ue_unsupported", "Unsupported request type.", "Неподдерживаемый тип запроса."},
    {"ue_internal", "Error. Try again.", "Ошибка. Повторите."},
    {"ue_network",
     "Lost connection to ulvane ui. Run `ulvane ui` again: your draft is kept while this page "
     "stays open.",
     "Нет связи с ulvane ui. Запустите `ulvane ui` снова — черновик сохранится, пока страница "
     "открыта."},
    {"act0", "for your information", "просто для сведения"},
    {"act1", "answer the questions", "ответить на вопросы"},
    {"act2", "review and give edits", "проверить и дать правки"},
    {"sel_count", "Selected: {n}", "Выбрано: {n}"},
    {"n_letters", "Letters: {n}", "Писем: {n}"},
    {"search_in", "Search in {name}", "Поиск в «{name}»"},
    {"empty_search_q", "No letters match “{q}”.", "По запросу «{q}» писем нет."},
    {"del_many_title", "Delete {n} letters?", "Удалить письма ({n})?"},
    {"notes_version", "Version {n}", "Версия {n}"},
    {"warn_bad", "Letters hidden because their signature does not match: {n}. They may be forged.",
     "Скрыто писем с неверной подписью: {n}. Они могут быть подделаны."},
    {"warn_unknown", "Letters hidden from unknown senders: {n}.",
     "Скрыто писем от неизвестных отправителей: {n}."},
    {"warn_bad_box",
     "Letters hidden in the mailbox because their signature does not match: {n}. They may be "
     "forged.",
     "В ящике скрыто писем с неверной подписью: {n}. Они могут быть подделаны."},
    {"warn_unknown_box", "Letters hidden in the mailbox from unknown senders: {n}.",
     "В ящике скрыто писем от неизвестных отправителей: {n}."},
    {"warn_repeats", "Letters hidden because the server sent them again under other numbers: {n}.",
     "Скрыто писем, которые сервер прислал повторно под другими номерами: {n}."},
    {"warn_repeats_box",
     "Letters hidden in the mailbox because the server sent them again under other numbers: {n}.",
     "В ящике скрыто писем, которые сервер прислал повторно под другими номерами: {n}."},
    {"done_tag", "done", "сделано"},
    {"projects_none", "No projects yet: the projects of your letters appear here.",
     "Проектов пока нет: здесь появятся проекты ваших писем."},
    {"warn_key", "The key of {address} has changed, their letters are not shown.",
     "У {address} сменился ключ, его письма не показаны."},
    {"ui_login_title", "Sign-in needed", "Нужен вход"},
    {"ui_stale_title", "The link is out of date", "Ссылка устарела"},
    {"ui_session_end", "The session has ended. Run this in a terminal and open the new link:",
     "Сеанс закончился. Выполните в терминале и откройте новую ссылку:"},
    {"setup_title", "This mailbox is not on the server yet", "Вашего ящика ещё нет на сервере"},
    {"setup_1", "Send the administrator the content of your key.pub file:",
     "Отправьте администратору сервера содержимое файла key.pub:"},
    {"setup_2",
     "This page checks by itself: when the administrator adds your mailbox, your mail appears "
     "here.",
     "Страница проверит сама: когда администратор добавит ящик, здесь появится почта."},
    {"box_join", "Request for the administrator (the key.pub file)",
     "Заявка для администратора (файл key.pub)"},
    {"notes_hint", "Contacts and facts. Do not put secrets here.",
     "Контакты и факты. Секреты здесь не храните."},
    {"trust_none", "none (not met before)", "нет (раньше не встречались)"},
    {"trust_text", "Compare the new fingerprint with the owner in person or by another channel.",
     "Сверьте новый отпечаток с владельцем лично или по другому каналу."},
    {"trust_same", "The key has not changed.", "Ключ не менялся."},
    {"trust_type", "Type the first 20 digits and letters of the new fingerprint (dashes optional)",
     "Введите первые 20 цифр и букв нового отпечатка (тире можно не вводить)"},
    {"verify_text",
     "Compare this code with your colleague by voice or in person. If the codes match, the key is "
     "really theirs.",
     "Сравните этот код с коллегой голосом или лично. Если коды совпали, ключ точно его."},
    {"send_hint", "Ctrl or ⌘ + Enter sends", "Ctrl или ⌘ + Enter — отправить"},
    {"replace_text", "A letter is already started. The new one will replace it.",
     "Письмо уже начато. Новое заменит его."},
    {"del_text", "They will be deleted from the server for good.",
     "Они будут удалены с сервера насовсем."},
    {"onb_1", "Copy your address", "Скопируйте свой адрес"},
    {"onb_2", "Ask your assistant to send a test letter",
     "Попросите помощника прислать тестовое письмо"},
    {"onb_3", "Press ? for shortcuts", "Нажмите ? — клавиши"},
    {"empty_done_text", "Letters you mark as done appear here.",
     "Сюда попадают письма, которые вы отметили сделанными."},
    {"contacts_empty_text", "They appear here after your first letters.",
     "Они появятся здесь после первой переписки."},
};
// The merged tables for both languages. Load gives them the same set of keys, which Texts and
// IsTextKey rely on.
struct Tables {
  TextMap en;
  TextMap ru;
};

// Copies each entry of the group into both maps. insert_or_assign lets an entry replace one loaded
// earlier with the same key, whereas insert or emplace would keep the earlier text.
void Load(Tables& t, std::span<const TextEntry> group) {
  for (const TextEntry& e : group) {
    t.en.insert_or_assign(std::string(e.key), std::string(e.en));
    t.ru.insert_or_assign(std::string(e.key), std::string(e.ru));
  }
}

// Built on the first call and kept for the program. Static initialization runs the lambda once
// even if several threads call at the same time.
const Tables& Merged() {
  static const Tables kTables = [] {
    Tables t;
    Load(t, kSharedTexts);
    Load(t, kAdminTexts);
    Load(t, kLocalTexts);
    return t;
  }();
  return kTables;
}

// The group whose texts a page's own template gets on top of the merged table.
std::span<const TextEntry> PageGroup(std::string_view name) {
  // Template names are matched exactly and case-sensitively. Any other template gets only the
  // merged table, through an empty span.
  if (name == "admin.html") return kAdminTexts;
  if (name == "ui.html") return kLocalTexts;
  return {};
}

}  // namespace

// A copy of the English table, overlaid with every Russian text when lang is exactly "ru". Any
// other value, such as "de" or "RU", yields English. Because both tables have the same keys, the
// overlay replaces every text.
TextMap Texts(std::string_view lang) {
  const Tables& t = Merged();
  // A copy, so callers may change it without touching the shared tables.
  TextMap out = t.en;
  if (lang == "ru") {
    for (const auto& [key, text] : t.ru) out.insert_or_assign(key, text);
  }
  return out;
}

// For lang "ru" and "admin.html", del_text becomes the admin group's "Все его письма и заметки
// пропадут насовсем:" in place of the merged text from the local group.
TextMap PageTexts(std::string_view lang, std::string_view name) {
  TextMap out = Texts(lang);
  // Uses the same exact "ru" test as Texts, so the page's own group and the base table agree on
  // the language.
  bool ru = lang == "ru";
  // Every key of PageGroup is already in the merged tables, so this step changes texts but never
  // adds keys.
  for (const TextEntry& e : PageGroup(name)) {
    out.insert_or_assign(std::string(e.key), std::string(ru ? e.ru : e.en));
  }
  // The result holds every key IsTextKey accepts. A template parsed under that rule therefore
  // finds each of its T.key texts when Render executes it with this map.
  return out;
}

bool IsTextKey(std::string_view key) { return Merged().en.contains(key); }

}  // namespace web
