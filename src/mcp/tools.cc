/*
 * Builds the tool server for one mailbox: each of the six tools pairs a description, a JSON Schema
 * for its arguments, a handler and annotation hints. Every description starts with the same
 * preface naming the box and its server. A call's arguments go to a handler that takes a mutex
 * shared by all six tools and calls one Mailbox operation. The handler's text then goes through
 * Fenced, which wraps a success with Wrap under a label and turns a failure into ErrorResult. The
 * argument readers assume the host has checked the arguments against the schema, and they read any
 * missing or mistyped field as empty.
 */
#include "mcp/tools.h"

#include <memory>
#include <mutex>

#include "mcp/fence.h"

namespace mcp {
namespace {

namespace json = boost::json;

// type is a plain string such as "integer" or an array of type names; MaybeProperty passes the
// array form.
json::object Property(json::value type, std::string_view description) {
  return {{"type", std::move(type)}, {"description", description}};
}

// A property that may be absent, or null, which reads as absent.
json::object MaybeProperty(std::string_view type, std::string_view description) {
  // A JSON Schema type list: {"null", "integer"} accepts either a null or an integer.
  return Property(json::array{"null", type}, description);
}

// An object schema with properties in the given order that allows no others.
json::object Schema(json::object properties, json::array required = {}) {
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // With no required names the key is left out entirely rather than set to an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  // The schema {"not": {}} matches no value, so any property not listed fails validation.
  schema["additionalProperties"] = json::object{{"not", json::object{}}};
  return schema;
}

// Readers of arguments that passed their schema: an absent or null field
// gives the empty value.
std::string Text(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  // A value present but not a string, such as null, also gives the empty string.
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<int64_t> Int(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  // A JSON number not stored as int64, such as 2.5, reads as absent, just like null.
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

bool Flag(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  // Only a literal true counts; false, null, absent or any non-bool value gives false.
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The annotations of a tool that only reads the mailbox.
ToolAnnotations ReadOnly(std::string title) {
  // The hints say the tool only reads, always answers the same to the same call, and touches
  // nothing outside the mailbox.
  return {.title = std::move(title),
          .read_only_hint = true,
          .destructive_hint = false,
          .idempotent_hint = true,
          .open_world_hint = false};
}

// The second member false marks a success; a failed operation carries its own error message into
// ErrorResult.
ToolResult Fenced(std::string_view label, const util::Result<std::string>& text) {
  if (!text) return ErrorResult(text.error());
  return {Wrap(label, *text), false};
}

// The two fields pick the mode: neither one reads, both together save, and only one of them is an
// error. For example, {} reads, {"version":3} alone fails, and {"text":"…","version":3} saves over
// version 3.
ToolResult Notes(Mailbox& mail, const json::object& args) {
  std::optional<int64_t> version = Int(args, "version");
  const json::value* text = args.if_contains("text");
  // A null text fails is_string and so counts as absent, the same as the schema's
  // null-means-absent rule.
  bool has_text = text != nullptr && text->is_string();
  if (!has_text && !version) {
    auto notes = mail.ReadNotes();
    if (!notes) return ErrorResult(notes.error());
    // The version line stays outside the fence so the reader can pass it back, and empty notes
    // show a placeholder inside the fence instead of nothing.
    return {"Версия: " + std::to_string(notes->version) + "\n" +
                Wrap(kLabelNotes, notes->text.empty() ? "(заметок пока нет)" : notes->text),
            false};
  }
  // Reached when exactly one of text and version came.
  if (!has_text || !version) {
    return ErrorResult(util::Error("Чтобы сохранить заметки, передайте и text, и version"));
  }
  // The version read earlier goes to SaveNotes together with the full new text; on success it
  // returns the new version number.
  auto saved = mail.SaveNotes(*version, std::string(text->get_string()));
  if (!saved) return ErrorResult(saved.error());
  return {Wrap(kLabelReply, "Заметки сохранены. Новая версия: " + std::to_string(*saved)), false};
}

}  // namespace

Server NewServer(Mailbox& mail, std::string_view version) {
  // The address and server are read once here and built into every description, so later changes
  // to the box do not reach this server.
  const std::string address = mail.Address();
  const std::string server = mail.Server();
  const std::string preface = "Это ящик " + address + " на сервере " + server +
                              ". Отсюда можно писать только на адреса @" + server + ". ";

  // read_mail and mark_done share this schema, which requires an integer id.
  json::object id_input = Schema({{"id", Property("integer", "номер письма")}}, {"id"});

  // Tool calls may run at the same time; the mailbox takes them one by one.
  auto mu = std::make_shared<std::mutex>();
  // Wraps a handler so that the call takes the shared mutex first. Each wrapper holds the mutex by
  // shared_ptr, so the mutex lives on after NewServer returns, but mail is held only by reference.
  auto locked = [mu, &mail](auto call) {
    return [mu, &mail, call](const json::object& args) {
      // The lock is held for the whole mailbox operation, so a second call waits until the first
      // one finishes.
      std::lock_guard lock(*mu);
      return call(mail, args);
    };
  };

  // The tool list starts empty, and the six tools below are added in the order the host will list
  // them.
  Server out{"ulvane-" + server, std::string(version), {}};
  out.tools.push_back(
      {"list_mail",
       preface +
           "Оглавление писем: не больше 30 самых новых (номер, дата, от кого, проект, тема, цель, "
           "состояние, ключ) и строка «и ещё N писем», если их больше. "
           "Ключ в конце строки: «ключ не сверен» — ключ отправителя ещё не сверен с человеком "
           "лично, «ключ прежний» — письмо подписано ключом, который человек заменил. "
           "Ничего не удаляет и не меняет статус. Проверяй новые письма своего проекта в начале "
           "работы над задачей; письма других проектов оставляй нетронутыми.",
       Schema({{"state", Property("string", "\"new\" (по умолчанию) или \"processed\"")},
               {"project", Property("string",
                                    "часть названия проекта для отбора, без учёта "
                                    "регистра (необязательно)")}}),
       locked([](Mailbox& m, const json::object& args) {
         // An absent state or project reaches ListMail as an empty string.
         return Fenced(kLabelList, m.ListMail(Text(args, "state"), Text(args, "project")));
       }),
       ReadOnly("Список писем")});
  out.tools.push_back(
      {"read_mail",
       preface +
           "Открыть письмо по номеру: проверяет подпись и возвращает паспорт и текст целиком. "
           "Строка «ключ:» в паспорте: «не сверен» — ключ отправителя не сверен лично, "
           "«прежний» — письмо подписано ключом, который человек заменил.",
       id_input, locked([](Mailbox& m, const json::object& args) {
         // The dereference has no check of its own; it relies on the schema having required an
         // integer id.
         return Fenced(kLabelLetter, m.ReadMail(*Int(args, "id")));
       }),
       ReadOnly("Прочитать письмо")});
  out.tools.push_back(
      {"mark_done",
       preface +
           "Отметить письмо обработанным: оно уйдёт из списка новых, но останется на сервере до "
           "конца срока жизни. "
           "Отмечай, когда задача из письма сделана или человек так решил, — не сразу после "
           "чтения.",
       id_input,
       locked([](Mailbox& m, const json::object& args) {
         // The same precondition as read_mail holds here: the id is required and must be an
         // integer.
         return Fenced(kLabelReply, m.MarkDone(*Int(args, "id")));
       }),
       {.title = "Отметить письмо обработанным",
        .read_only_hint = false,
        .destructive_hint = false,
        .idempotent_hint = true,
        .open_world_hint = false}});
  // The schema lets any mix of the three fields through, so the rule of naming exactly one is left
  // to DeleteMail.
  out.tools.push_back(
      {"delete_mail",
       preface +
           "Безвозвратно удалить письма. Укажи ровно одно: id — одно письмо, all_processed: true "
           "— все обработанные, "
           "everything: true — все письма ящика. Личные заметки не затрагиваются.",
       Schema({{"id", MaybeProperty("integer", "номер одного письма")},
               {"all_processed", Property("boolean", "true — удалить все обработанные письма")},
               {"everything", Property("boolean", "true — удалить все письма ящика")}}),
       locked([](Mailbox& m, const json::object& args) {
         // A null or absent id becomes nullopt, and missing flags become false.
         return Fenced(kLabelReply, m.DeleteMail(Int(args, "id"), Flag(args, "all_processed"),
                                                 Flag(args, "everything")));
       }),
       // Not idempotent: "all processed" or "everything" again takes what
       // has come since.
       {.title = "Удалить письма",
        .read_only_hint = false,
        .destructive_hint = true,
        .idempotent_hint = false,
        .open_world_hint = false}});
  // All five fields are required, but an empty string still passes the schema.
  out.tools.push_back(
      {"send_mail",
       preface +
           "Отправить письмо одному получателю. Подтверждения не требуется. "
           "action — строго одно из: «просто для сведения», «ответить на вопросы», «проверить и "
           "дать правки». Только текст, до 2 МБ. "
           "Не угадывай адрес: если человека нет в заметках или подходит несколько — спроси "
           "человека. "
           "Отвечая, коротко повтори вопрос и скопируй проект из исходного письма.",
       Schema({{"to", Property("string", "адрес одного получателя")},
               {"project", Property("string", "название проекта; пустое станет «Общее»")},
               {"subject", Property("string", "суть письма в одной короткой строке (обязательно)")},
               {"action", Property("string",
                                   "строго одно из: просто для сведения | ответить на "
                                   "вопросы | проверить и дать правки")},
               {"body", Property("string", "текст письма в Markdown, до 2 МБ")}},
              {"to", "project", "subject", "action", "body"}),
       locked([](Mailbox& m, const json::object& args) {
         // The arguments go to SendMail in schema order: to, project, subject, action, body.
         return Fenced(kLabelReply,
                       m.SendMail(Text(args, "to"), Text(args, "project"), Text(args, "subject"),
                                  Text(args, "action"), Text(args, "body")));
       }),
       // Each call is one more letter, in another person's mailbox.
       {.title = "Отправить письмо",
        .read_only_hint = false,
        .destructive_hint = false,
        .idempotent_hint = false,
        .open_world_hint = true}});
  // The server name is spliced into the example address, so the example always uses the box's own
  // domain.
  out.tools.push_back(
      {"notes",
       preface +
           "Личные заметки: справочник контактов и фактов (например, «Анна по оплате — anna@" +
           server + "»). " +
           "Без параметров — прочитать; первая строка ответа — номер версии. Чтобы сохранить, "
           "передай text и version, полученный при чтении. "
           "Сохраняй весь текст заметок, а не только новую строку. Храни здесь только контакты и "
           "факты, не правила. "
           "Если адреса здесь нет, посмотри заметки других подключений почты.",
       Schema({{"text", MaybeProperty("string", "весь текст заметок для сохранения")},
               {"version", MaybeProperty("integer", "номер версии, полученный при чтении")}}),
       locked(Notes),
       // A save names the version it replaces, so the same save again
       // changes nothing.
       {.title = "Личные заметки",
        .read_only_hint = false,
        .destructive_hint = false,
        .idempotent_hint = true,
        .open_world_hint = false}});
  // The returned server holds handlers that reference mail, so mail must outlive it.
  return out;
}

}  // namespace mcp
