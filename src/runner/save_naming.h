#pragma once
// Names of the files a run saves on its own: the date folder of the
// auto-saves, numbered copies that never overwrite each other, and the
// removal of the temporary auto-save files of earlier runs.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// Two digits each of the year (modulo 100), the month and the day of the
// local date of t: 13 May 2010 gives "100513".
std::string DateText(std::time_t t);

// The folder of the day's own files under the auto-save folder root:
// root/dateText when it is a folder of this user, made now when missing.
// A name another user chose (their folder, a link, a file) is refused with a
// line, and the files go to a folder of this user beside it, made here
// exclusively ("<date>-<user>", then numbered, then random), named in that
// line; one drawn at random is taken again for the rest of the day, by later
// starts of the program too. root becomes a trusted root (TrustSaveRoot): every later save below
// it is checked folder by folder. root/dateText when no folder could be had
// (the save then says why).
std::string DayFolder(const std::string& root, const std::string& dateText);
// For tests: forgets the day folders this process chose, as a new start has.
void ForgetDayFoldersForTest();

// With a prefix: folder/prefix + date, without one the folder text alone;
// then the number (at least three digits) and "." extension. The directory of
// the name is created with its parents when it is missing; a failure there
// shows when the file is written.
std::string MakeSaveName(const std::string& folder, const std::string& prefix,
                         const std::string& extension, int32_t number, const std::string& dateText);

// Moves number to the first free name at or after it: when the name is taken,
// steps of ten find a free one, then single steps from nine below it. A file
// of the same name with one of the sibling extensions (the data file of a
// header, a stream written before its header) takes the number as well, and
// so does anything under the name (a link, dangling or not) and a pair lock
// that another process holds or that is no lock file of this user.
std::string FindFreeSaveName(const std::string& folder, const std::string& prefix,
                             const std::string& extension, int32_t& number,
                             const std::string& dateText,
                             const std::vector<std::string>& siblings = {});

// One more than the largest number of the files "*.extension" of the folder
// whose names hold the prefix and the date text; 1 when there is none.
int32_t FindNextAutoSaveNumber(const std::string& folder, const std::string& prefix,
                               const std::string& extension, const std::string& dateText);

// Deletes the files (not directories) of the folder whose names begin with
// the prefix and end in "." extension; returns how many. Deletes nothing for
// an empty folder or prefix, a prefix with a path separator or an extension
// with a wildcard, so that a bad setting never reaches other files.
int RemoveTemporaryFiles(const std::string& folder, const std::string& prefix,
                         const std::string& extension);

// Saves a copy under the first free number at or after number (as
// FindFreeSaveName): save(path, &taken) writes it as new files, and a name
// that someone takes meanwhile (taken true) moves the number on, said in the
// log. The path saved, or empty (the last one's failure logged by save);
// number ends at the one used.
std::string SaveUnderFreeName(
    const std::string& folder, const std::string& prefix, const std::string& extension,
    int32_t& number, const std::string& dateText, const std::vector<std::string>& siblings,
    const std::function<bool(const std::string& path, bool* taken)>& save);
