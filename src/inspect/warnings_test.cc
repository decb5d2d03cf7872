/*
 * Checks the warnings as a table: each row gives a command line and the exact codes and sentences
 * it must produce, in order, with an empty list for a request that must pass in silence. Every
 * command line goes through plan_command first, so a row covers the tool's parsing and the
 * warnings drawn from it together. One test walks the table. The other covers command lines that
 * ask for no selection and must give no warning, although two of them carry text that does warn in
 * the table.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/warnings.h"

namespace ospick::inspect {
namespace {

// One row: the arguments without a program name, and the warnings in the order they must come
// back.
struct warning_case {
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> warnings;  // code, sentence
};

// Takes the arguments by value because plan_command is given writable pointers into the strings
// themselves. They live until the return, so whatever the plan keeps of them stays valid while the
// warnings are built.
std::vector<request_warning> warnings_for(std::vector<std::string> arguments) {
    std::vector<char*> pointers(arguments.size());
    // data() is null-terminated even for an empty string, so the row with an empty argument still
    // passes a valid pointer.
    std::transform(arguments.begin(), arguments.end(), pointers.begin(),
                   [](std::string& a) { return a.data(); });
    // One buffer serves both calls: plan_command gets it to build the request text in, and
    // request_warnings then reads that text, so their order matters.
    std::vector<std::uint8_t> text(TRACK_BUFFER_SIZE);
    const command_plan command = plan_command(pointers, text);
    return request_warnings(command, text);
}

// Numbers are kept modulo 256, and the result picks the warning: 300 - 256 = 44 and -3 + 256 = 253
// are entries reached by wrapping; -2 + 256 = 254 and -1 + 256 = 255 wrap as well, but only the
// selector warning is expected for them; 0 and 256 both give 0, which turns the request into a
// description.
std::vector<warning_case> cases() {
    // Limits are tested from both sides: a description of 25 characters passes and one of 26
    // warns, an ims name of 8 passes and one of 9 warns, with the extension not counted. Separate
    // arguments are joined by a blank, so "Linux" followed by "/ims=rescue.img" yields the
    // description "Linux " and a warning, while "3" followed by "/ims=x.img" yields none.
    // Sentences are compared in full, so a change of wording must be made here too.
    return {
        // What a request that ospick takes without a word most likely meant.
        {{"Windows Server 2022 Datacenter"},
         {{"description_too_long",
           "The description is 30 characters long; ospick stores its first 25: \"Windows Server 2022 "
           "Datac\"."}}},
        // The bounds: 26 characters are one too many, 9 for the ims name.
        {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
         {{"description_too_long",
           "The description is 26 characters long; ospick stores its first 25: "
           "\"ABCDEFGHIJKLMNOPQRSTUVWXY\"."}}},
        {{"3/ims=abcdefghi"},
         {{"ims_name_too_long",
           "The ims name \"abcdefghi\" is 9 characters long before its extension; ospick stores its first 8: "
           "\"abcdefgh\"."}}},
        {{"Linux", "/ims=rescue.img"},
         {{"description_ends_in_blank",
           "The description \"Linux \" ends in a blank, which ospick stores with it: put no blank before the "
           "ims "
           "switch, as in \"Linux/ims=rescue.img\"."}}},
        {{"7 Days"},
         {{"number_with_text",
           "\"7 Days\" is read as entry number 7: ospick takes the number it begins with and ignores the "
           "rest, "
           "\" Days\"."}}},
        {{"1e3"},
         {{"number_with_text",
           "\"1e3\" is read as entry number 1: ospick takes the number it begins with and ignores the rest, "
           "\"e3\"."}}},
        {{"3", "Linux"},
         {{"words_after_number",
           "The number form uses only its first argument and an ims switch: \"Linux\" is not stored."}}},
        {{"3", "Linux", "/ims=x.img"},
         {{"words_after_number",
           "The number form uses only its first argument and an ims switch: \"Linux\" is not stored."}}},
        {{"Linux/ims=abcdefghijkl.img"},
         {{"ims_name_too_long",
           "The ims name \"abcdefghijkl\" is 12 characters long before its extension; ospick stores its "
           "first 8: "
           "\"abcdefgh\"."}}},
        {{""},
         {{"description_empty",
           "The description is empty: ospick stores a selection by description with 25 zero bytes, which is "
           "likely no "
           "entry's."}}},
        {{"/ims=rescue"},
         {{"description_empty",
           "The description is empty: ospick stores a selection by description with 25 zero bytes, which is "
           "likely no "
           "entry's."}}},
        {{"Linux/Ims=rescue.img"},
         {{"ims_switch_misspelled",
           "\"/Ims=\" is not the ims switch: only \"/ims=\" and \"/IMS=\" are, so ospick stores it as part "
           "of "
           "the "
           "description."}}},
        {{"Linux\\ims=rescue.img"},
         {{"ims_switch_misspelled",
           "\"\\\\ims=\" is not the ims switch: only \"/ims=\" and \"/IMS=\" are, so ospick stores it as "
           "part of "
           "the "
           "description."}}},
        {{"A/IMS=x/ims=y"},
         {{"ims_switch_misspelled",
           "\"/IMS=\" is the ims switch only where the request holds no \"/ims=\", and this one does further "
           "on, "
           "so "
           "ospick stores it as part of the description."}}},
        {{"3/Ims=x"},
         {{"number_with_text",
           "\"3/Ims=x\" is read as entry number 3: ospick takes the number it begins with and ignores the "
           "rest, "
           "\"/Ims=x\"."},
          {"ims_switch_misspelled",
           "\"/Ims=\" is not the ims switch: only \"/ims=\" and \"/IMS=\" are, so ospick takes no ims name "
           "from "
           "it."}}},
        {{"300"},
         {{"entry_number_wraps", "\"300\" is read as entry number 44: ospick keeps the number modulo 256."}}},
        {{"-3"},
         {{"entry_number_wraps", "\"-3\" is read as entry number 253: ospick keeps the number modulo 256."}}},
        {{"255"},
         {{"entry_number_is_selector",
           "Entry number 255 is stored as the selector byte 0xff, which the boot manager reads as a "
           "selection by "
           "description, of the description field as it stands."}}},
        {{"-2"},
         {{"entry_number_is_selector",
           "Entry number 254 is stored as the selector byte 0xfe, which the boot manager reads as the next "
           "entry."}}},
        {{"256"},
         {{"number_is_description",
           "\"256\" is no entry number: its value modulo 256 is 0, so ospick takes the request as a "
           "description."}}},
        {{"0"},
         {{"number_is_description",
           "\"0\" is no entry number: its value modulo 256 is 0, so ospick takes the request as a "
           "description."}}},
        // Requests as they are meant: no warning.
        {{"3"}, {}},
        {{"3/ims=x.img"}, {}},
        {{"3", "/ims=x.img"}, {}},
        {{" +12"}, {}},
        // -1 is the documented spelling of 255, which still stores 0xff.
        {{"-1"},
         {{"entry_number_is_selector",
           "Entry number 255 is stored as the selector byte 0xff, which the boot manager reads as a "
           "selection by "
           "description, of the description field as it stands."}}},
        {{"253"}, {}},
        {{"/Next"}, {}},
        {{"/nextboot/ims=rescue.img"}, {}},
        {{"Windows"}, {}},
        {{"My", "Linux", "Box"}, {}},
        {{"Linux/ims=rescue.img"}, {}},
        {{"Linux/IMS=rescue.img"}, {}},
        {{"ABCDEFGHIJKLMNOPQRSTUVWXY"}, {}},
        {{"Linux/ims=abcdefgh.img"}, {}},
        {{"Sims 4"}, {}},
    };
}

// A wrong code or sentence lets the remaining rows run, but a wrong number of warnings ends the
// whole test, because ASSERT_EQ returns from it.
TEST(request_warnings, say_where_a_request_is_likely_not_what_was_meant) {
    for (const warning_case& test : cases()) {
        // The quotes make an empty argument visible in a failure message, and show where one
        // argument ends and the next begins.
        std::string shown;
        for (const std::string& argument : test.arguments) {
            shown += "'" + argument + "' ";
        }
        // The trace lasts until the end of this pass of the loop, so a failure names its own row
        // and no earlier one.
        SCOPED_TRACE(shown);
        const std::vector<request_warning> got = warnings_for(test.arguments);
        // Must hold before the loop below, which uses positions in `got` to index test.warnings:
        // one warning too many would read past its end.
        ASSERT_EQ(got.size(), test.warnings.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // `code` is a plain character pointer, but the expected side is a std::string, so this
            // compares the text and not two addresses.
            EXPECT_EQ(got[i].code, test.warnings[i].first);
            EXPECT_EQ(got[i].text, test.warnings[i].second);
        }
    }
}

TEST(request_warnings, none_for_a_command_line_that_asks_no_selection) {
    // "7 Days" and "300" each warn when given alone; here "--help" and "--bogus" come first, so no
    // selection is asked for.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help", "7 Days"}, {"--bogus", "300"}, {"--no-restart"}}) {
        EXPECT_TRUE(warnings_for(arguments).empty());
    }
}

}  // namespace
}  // namespace ospick::inspect
