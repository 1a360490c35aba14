#pragma once

// Whether the user running the browser is an administrator: by the process's
// groups, or, when the process dropped its supplementary groups, by the
// groups the group database lists for the user.
bool browserUserIsAdmin();
