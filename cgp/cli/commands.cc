// The command members: each runs its row of the command table. The composite
// operations and the second spellings are written out below.
#include <set>

#include "cgp/cli/catalogue.h"
#include "cgp/cli/cli.h"

namespace cgp {

namespace {

// Each line of catalogue.def becomes one enumerator here, in file order. row_at uses that
// enumerator as an index into CommandTable(), so the table must list its rows in the same order.
enum RowId {
#define CLI_COMMAND(id, method, result, arity, params, pattern) kRow_##id,
#include "cgp/cli/catalogue.def"
#undef CLI_COMMAND
  kRowCount
};

const CommandRow& row_at(RowId id) { return CommandTable()[id]; }

// Pick out the field of Call's result that matches the row's result kind. For None, the call is
// still made for its effect and its result is dropped.
#define CLI_TAKE_None(call) (void)(call)
#define CLI_TAKE_Data(call) (call).data
#define CLI_TAKE_Text(call) (call).text
#define CLI_TAKE_Flag(call) (call).flag

}  // namespace

// Each generated member wraps its parameters as CLIArgument values and hands them to Call together
// with its own catalogue row.
#define CLI_COMMAND(id, method, result, arity, params, pattern)          \
  CLI_RESULT_TYPE_##result CLI::method(CLI_DECLARE_##arity params) {     \
    return CLI_TAKE_##result(Call(row_at(kRow_##id), {CLI_PASS_##arity params})); \
  }
#include "cgp/cli/catalogue.def"
#undef CLI_COMMAND

namespace {

// clone() gives a new top-level record holding the same text, elements and entries handles. Nested
// values are therefore still shared with the caller's tree. A null handle is passed through as it
// is.
DataSet copy_of(const DataSet& value) { return value ? value->clone() : value; }

}  // namespace

void CLI::SetDomainSettings(const string& domain, DataSet& settings) {
  const DataSet copy = copy_of(settings);
  // The cast selects the const overload generated from the table, so this call does not recurse
  // into itself.
  SetDomainSettings(domain, static_cast<const DataSet&>(copy));
}

void CLI::UpdateDomainSettings(const string& domain, DataSet& settings) {
  const DataSet copy = copy_of(settings);
  UpdateDomainSettings(domain, static_cast<const DataSet&>(copy));
}

void CLI::SetAccountSettings(const string& account, DataSet& settings) {
  const DataSet copy = copy_of(settings);
  SetAccountSettings(account, static_cast<const DataSet&>(copy));
}

void CLI::UpdateAccountSettings(const string& account, DataSet& settings) {
  const DataSet copy = copy_of(settings);
  UpdateAccountSettings(account, static_cast<const DataSet&>(copy));
}

DataSet CLI::GetDomainSettings(const string& domain) { return getDomainSettings(domain); }

DataSet CLI::getAccountSettings(const string& account) { return GetAccountSettings(account); }

void CLI::ReplaceMailboxACL(const string& account, const string& mailbox, const DataSet& acl, const string& auth) {
  // Every identifier on the current list is first given an empty rights string, and then the
  // entries of `acl` overwrite theirs. Identifiers absent from `acl` therefore lose their rights.
  // Example: current {a=lr;b=lrs} and acl {b=l} write {a="";b=l}. A current list or `acl` that is
  // not a dictionary adds nothing.
  const DataSet current = GetMailboxACL(account, mailbox, auth);
  DataSet result(Dictionary);
  if (current && current->kind == Dictionary) {
    for (const auto& entry : current->entries) result->entries[entry.first] = DataSet(string());
  }
  if (acl && acl->kind == Dictionary) {
    for (const auto& entry : acl->entries) result->entries[entry.first] = entry.second;
  }
  SetMailboxACL(account, mailbox, result, auth);
}

void CLI::AddAccountSubscription(const string& account, const DataSet& names) {
  // Set here so that Fail reports this command's name and masks no password range left over from
  // an earlier line.
  command = "AddAccountSubscription";
  secretLength = 0;
  if (!names || (names->kind != String && names->kind != Array)) Fail("invalid or missing argument", kArgumentRefused);
  const DataSet current = GetAccountSubscription(account);
  std::vector<string> existing;
  if (current && current->kind == Array) {
    for (const DataSet& element : current->elements) existing.push_back(element ? element->text : string());
  }
  DataSet result(Array);
  if (names->kind == String) {
    for (const string& name : existing) {
      // A single name that is already subscribed returns without writing anything. Otherwise the
      // name is appended after the existing ones, whose order is kept.
      if (name == names->text) return;
    }
    for (const string& name : existing) result->elements.push_back(DataSet(name));
    result->elements.push_back(DataSet(names->text));
  } else {
    // Existing and new names pass through std::set, so duplicates collapse and the written list
    // comes out sorted by bytes. The existing order is lost. Null elements on either side become
    // empty names.
    std::set<std::string> merged(existing.begin(), existing.end());
    for (const DataSet& element : names->elements) merged.insert(element ? element->text : string());
    for (const std::string& name : merged) result->elements.push_back(DataSet(string(name)));
  }
  SetAccountSubscription(account, result);
}

}  // namespace cgp
