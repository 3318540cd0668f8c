/*
 * Holds the about text as one literal, joined by the compiler from adjacent pieces, and puts it
 * into a text box on request.
 */
#include "ui/about_screen.h"

// Word for word, spelling included: it is the program's own text.
const char* const about_text =
    "TavroAI is a type of AI that can shift personalities, it has 9 personalities: mean, zesty, ass, hungry, "
    "baby, deperessed, fast talker, and tung tung tung sahur (yes it can turn into the heavenly tung tung tung). "
    "you can make it shift to these perssonalities by saying: change your personality to (the one you want) and "
    "boom! if you want it to go back to normal just say: go back to normal or change back to normal. Keep in mind "
    "changing into different personalities requires some time since it needs to get updated (wait 3-5 seconds). "
    "and after the personality is changed, you have to talk to it again because it wont start taking after you "
    "tell it to. if it responds, that means it didnt work. if nothing happens after u tell it to change into a "
    "different personality (even 3-5 seconds later) that means it worked! you can also see its state above if its "
    "normal mean or depressed in this update so. also make sure it is done talking or it wont understand what you "
    "say since you'll be cut off. and make sure to not leave gaps when you're saying something, it might not "
    "understand.";

void show_about_text(QTextEdit& about_box)
{
    // clear() also empties the undo history, so what was typed before cannot be brought back by
    // undo, and calling this again leaves one copy of the text, not two.
    about_box.clear();
    // Inserted as plain text, so nothing in it is read as markup.
    about_box.insertPlainText(QString::fromUtf8(about_text));
}
