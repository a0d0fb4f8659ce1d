// SPDX-License-Identifier: MIT
// The module's one import of its own, for emcc's link: the package's loader
// (core.mjs) gives the function that is called.
mergeInto(LibraryManager.library, {
  dvxjs_progress: function (writer, done, total) {},
});
