# Read by CTest once the test programs have named their tests: the longest
# of them with about the seconds each takes, so that a run of several tests
# at a time starts them first instead of leaving one running alone at the
# end. Only the order changes; a build directory whose tests have run
# before orders them by what they took there.
set_tests_properties(BurstTest.EveryRecordOfABurstIsDeliveredOnce
  PROPERTIES COST 100)
set_tests_properties(AnalyticsTest.ChildrenForkedWhileReportingOpenTheLibrary
  PROPERTIES COST 30)
set_tests_properties(AnalyticsTest.OpenCloseCyclesLeaveNothingBehind
                     CacheTest.AResendKilledMidwayLosesNoRecord
                     AnalyticsTest.CallsRacingTheCloseFindItOpenOrClosed
  PROPERTIES COST 12)
# The service's bursts and the wait out of SQLite's busy time-out.
set_tests_properties(
  Databases/ServiceOnEachDatabase.EveryRecordOfAnEightThreadBurstIsStoredOnce/Postgres
  PROPERTIES COST 45)
set_tests_properties(
  Databases/ServiceOnEachDatabase.EveryRecordOfAnEightThreadBurstIsStoredOnce/Sqlite
  Databases/ServiceOnEachDatabase.RecordsTheDatabaseRefusedComeWithTheResend/Sqlite
  PROPERTIES COST 30)
