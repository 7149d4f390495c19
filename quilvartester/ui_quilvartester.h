/*
 * Gives the main window one object through which it reaches its actions, layouts and controls.
 * Every data member is a bare pointer without an initialiser, so none may be read before setup has
 * assigned it. The two public methods are handed the QMainWindow, while the builders for the
 * single parts are private, so a caller cannot run one alone or out of order. The pages belong to
 * a QStackedWidget, which shows one of them at a time.
 */
#pragma once
// The widget tree of the main window: the menu, the four pages (request
// input, progress, result, test-plan result) and the status bar. It holds
// no behaviour; the window connects every control to its own slots.
#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

// No destructor is declared, so destroying this object frees no widget. Qt deletes a widget with
// its parent, which means each one needs a parent, and these pointers dangle once the window is
// gone.
class Ui_QuilvarTester {
  public:
    QAction *action_Quit;
    QAction *actionClose_Test_Plan;
    QAction *actionPellox_Logging;
    QAction *actionLoad_Test_Plan;
    QAction *actionSave_Profile;
    QAction *actionRemember_Last;
    QWidget *centralwidget;
    QVBoxLayout *verticalLayout;
    QStackedWidget *screens;

    QWidget *inputPage;
    QVBoxLayout *verticalLayout_2;
    QHBoxLayout *horizontalLayout;
    QGroupBox *groupBox;
    QGridLayout *gridLayout;
    QLabel *label;
    QLineEdit *pelloxUsername;
    QLabel *label_2;
    QLineEdit *pelloxPassword;
    QGroupBox *groupBox_3;
    QGridLayout *gridLayout_3;
    QLabel *label_5;
    QLineEdit *quilvarLocation;
    QLabel *label_6;
    QLineEdit *quilvarSharedSecret;
    QGroupBox *groupBox_6;
    QGridLayout *gridLayout_6;
    QLabel *quilvarFlagsLabel;
    QLineEdit *quilvarFlags;
    QToolButton *quilvarFlagsSelect;
    QLabel *quilvarCardclassLabel;
    QLineEdit *quilvarCardclass;
    QToolButton *quilvarCardclassSelect;
    QLabel *quilvarActionLabel;
    QComboBox *quilvarAction;
    QLabel *logDirLabel;
    QLineEdit *logDir;
    QToolButton *logDirSelect;
    QGroupBox *groupBox_2;
    QGridLayout *gridLayout_2;
    QLabel *label_7;
    QComboBox *deviceDeviceConnectivity;
    QLabel *label_8;
    QComboBox *deviceDevicePath;
    QLabel *label_9;
    QComboBox *deviceDeviceType;
    QLabel *label_10;
    QLineEdit *deviceIdleMessage;
    QHBoxLayout *horizontalLayout_2;
    // A second stack beside screens: changing its current page does not change the page that
    // screens shows.
    QStackedWidget *Actions;
    QWidget *page;
    QVBoxLayout *verticalLayout_3;
    QGroupBox *groupBox_7;
    QGridLayout *gridLayout_7;
    QPushButton *saleBtn;
    QPushButton *preauthBtn;
    QPushButton *preauthcompleteBtn;
    QPushButton *returnBtn;
    QPushButton *reversalBtn;
    QPushButton *voidBtn;
    QPushButton *settleBtn;
    QPushButton *quickSaleStartBtn;
    QPushButton *quickSaleFinishBtn;
    QPushButton *uploadFileBtn;
    QGroupBox *groupBox_4;
    QHBoxLayout *horizontalLayout_3;
    // QTableWidget returns null from item() for a cell that was never filled, so code reading a
    // row has to check for that.
    QTableWidget *kvsTable;
    QVBoxLayout *verticalLayout_4;
    QPushButton *kvsAdd;
    QPushButton *kvsEdit;
    QPushButton *kvsRemove;
    QPushButton *kvsClear;
    QWidget *page_2;
    QVBoxLayout *verticalLayout_5;
    QGroupBox *groupBox_8;
    QGridLayout *gridLayout_8;
    QLabel *testPlanFilename;
    QTableWidget *testPlanTable;
    QVBoxLayout *verticalLayout_6;
    QPushButton *testPlanSelectAll;
    QPushButton *testPlanSelectPassed;
    QPushButton *testPlanSelectFailed;
    QPushButton *testPlanSelectUnknown;
    QPushButton *testPlanSelectNotRun;
    QPushButton *testPlanDeselectAll;
    QPushButton *testPlanDeleteData;
    QPushButton *testPlanGenerateReport;
    QPushButton *send;

    QWidget *progressPage;
    QGridLayout *gridLayout_4;
    QVBoxLayout *verticalLayout_7;
    QLabel *statusTest;
    QLabel *statusNotes;
    QLabel *label_3;
    QLabel *statusAction;
    QLabel *statusAmount;
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // percentage.
    QProgressBar *wait;
    QLabel *statusWait;  // what the running exchange waits for, and how long at most
    QLabel *status;
    // This is a button box and not a single button, so a press arrives through the signals of the
    // box, such as rejected().
    QDialogButtonBox *cancel;

    QWidget *resultPage;
    QVBoxLayout *verticalLayout_8;
    QGroupBox *groupBox_5;
    QVBoxLayout *verticalLayout_9;
    QTextEdit *resultEdit;
    QHBoxLayout *horizontalLayout_4;
    QLabel *logFilenamePrefixLabel;
    QLineEdit *logFilename;
    QPushButton *renameLogFiles;
    QPushButton *paramsOpenPelLog;
    QPushButton *paramsOpenLJDLog;
    QPushButton *printReceipt;
    QPushButton *restart;

    QWidget *testPlanResultPage;
    QGridLayout *gridLayout_5;
    QGroupBox *testPlanResultBox;
    QVBoxLayout *verticalLayout_10;
    QTextEdit *testPlanResultEdit;
    QGroupBox *groupBox_9;
    QHBoxLayout *horizontalLayout_5;
    // Radio buttons with the same parent exclude each other by default, so these three need a
    // common parent for one choice to clear the others.
    QRadioButton *testPlanDispositionUnknown;
    QRadioButton *testPlanDispositionPass;
    QRadioButton *testPlanDispositionFail;
    QGroupBox *groupBox_12;
    QVBoxLayout *verticalLayout_11;
    QTextEdit *testPlanExpectedOutcome;
    QGroupBox *groupBox_10;
    QVBoxLayout *verticalLayout_12;
    // A plain text editor, unlike the QTextEdit members around it: pasted formatting is dropped
    // and only the characters stay.
    QPlainTextEdit *testPlanComments;
    QGroupBox *groupBox_11;
    QVBoxLayout *verticalLayout_13;
    QTextEdit *testPlanNextEdit;
    QHBoxLayout *horizontalLayout_6;
    QPushButton *testPlanOpenPelLog;
    QPushButton *testPlanOpenLJDLog;
    QPushButton *testPlanStop;
    QPushButton *testPlanRetry;
    QPushButton *testPlanNext;

    QMenuBar *menubar;
    QMenu *menuFile;
    QMenu *menuProfiles;
    QMenu *menuDelete_Profile;
    QMenu *menuTest_Plans;
    QStatusBar *statusbar;

    void setupUi(QMainWindow *window);
    // Kept apart from setupUi so that it can be called again without building the widgets a second
    // time. It needs the widgets to exist already.
    void retranslateUi(QMainWindow *window);

  private:
    // The page builders take no argument and can reach only the members, so any parent widget they
    // use has to be stored in one before they run.
    void setupInputPage();
    void setupProgressPage();
    void setupResultPage();
    void setupTestPlanResultPage();
    // Needs the window itself, because a QMainWindow owns its menu bar and status bar outside the
    // central widget.
    void setupMenus(QMainWindow *window);
    // QWidget::setTabOrder links two existing widgets of the same window, so this has to come
    // after the pages are built.
    void setupTabOrder();
};
