#pragma once

// When the administrators group (ADMIN_GROUP) changes, what the service gave
// the group before must go to the new one alone: dbs/ and logs/ with the
// databases, journals and logs in them, and the statistics file. Each gets
// the current group as its file group and keeps one named-group ACL entry,
// the current group's; entries of groups used before are removed. Only files
// root made are changed. Run at every start of the service and by
// `morlux-settings set ADMIN_GROUP`. False, logged, when something could not
// be handed over (or the group does not exist).
bool handDataToAdministrators();
