// The advanced data inquiry and the aggregated report, through the recording server.
#include <gtest/gtest.h>

#include "advanced_data_inquiry.h"
#include "aggregated_report_interface.h"
#include "fixture.h"

namespace telora::testing {
namespace {

// Replaces the two query templates by ones with a placeholder, so that the tests also cover
// filling in the account. The default templates contain none.
class QueryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::map<std::string, std::string> t = defaultTemplates();
    t["advanced_data_inquiry"] = "/accounts/{data_account_id}/data/search/advanced";
    t["aggregated_report_interface"] = "/accounts/{data_account_id}/data/report";
    // Runs telora_init again, so the token and account are set after it. With account A1 the
    // report path becomes /accounts/A1/data/report.
    reconfigure(t);
    configurations.authorization_key = "user-token";
    configurations.data_account_id = "A1";
  }
  // The body of the one request the call sent.
  std::string sentBody(const std::function<std::optional<std::string>()>& call) {
    // Clearing first lets a test call this repeatedly while the count below still means one
    // request per call.
    server().clearRequests();
    // No answer is queued, so the envelope shown here is the one that results from the server's
    // default answer.
    EXPECT_EQ(call(), R"({"code":200,"data":{}})");
    const std::vector<RecordedRequest> requests = server().requests();
    EXPECT_EQ(requests.size(), 1U);
    return requests.empty() ? "" : requests[0].body;
  }
};

// Filters are shared pointers because several records, or several members of one record, can hold
// the same one. An empty value list gives a filter that is written with [].
std::shared_ptr<AttributeFilter> filter(const char* name, std::initializer_list<const char*> values) {
  std::shared_ptr<AttributeFilter> made = createAttributeFilterObject(name);
  for (const char* value : values) {
    addAttributeFilterValues(made.get(), value);
  }
  return made;
}

// The fill functions are plain function pointers, so the lambdas in the table cannot capture
// anything.
struct InquiryCase {
  const char* name;
  void (*fill)(AdvancedDataInquiry*);
  const char* body;
};

// Bodies are compared as exact text, so member order and even the space after the colon in
// "countOnly": true are part of what is checked. from and to are written even when zero, while the
// other members appear only once set.
TEST_F(QueryTest, InquiryBodies) {
  const std::vector<InquiryCase> cases{
      {"Fresh", [](AdvancedDataInquiry*) {}, R"({"from":0,"to":0})"},
      {"ComponentOnly", [](AdvancedDataInquiry* q) { addComponentIds(q, "c1"); },
       R"({"componentIds":["c1"],"from":0,"to":0})"},
      {"Example",
       [](AdvancedDataInquiry* q) {
         // Members follow their fixed order whatever the order of the calls.
         addValueFilter(q, filter("value", {"5"}));
         addDevCompAttributeFilter(q, filter("Tags", {"a", "b"}));
         setCountOnly(q, true);
         addSortInfo(q, "timestamp", "desc");
         setEndTimestamp(q, 20);
         setStartTimestamp(q, 10);
         // The adders return the record they were given, so calls nest. The inner one runs first,
         // which puts g1 before g2.
         addGatewayIds(addGatewayIds(q, "g1"), "g2");
       },
       R"({"gatewayIds":["g1","g2"],"from":10,"to":20,"sort":[{"timestamp":"desc"}],"countOnly": true,"devCompAttributeFilter":{"Tags":["a","b"]},"valueFilter":{"value":["5"]}})"},
      {"Everything",
       [](AdvancedDataInquiry* q) {
         addComponentIds(addDeviceIds(addGatewayIds(q, "g1"), "d1"), "c1");
         setStartTimestamp(q, 1400000000000);
         // The smallest 64-bit value has no literal of its own, because its digits without the
         // sign do not fit the type; hence the largest value negated, minus one.
         setEndTimestamp(q, -9223372036854775807 - 1);
         addReturnedMeasureAttributes(addReturnedMeasureAttributes(q, "lat"), "lon");
         setShowMeasureLocation(q, true);
         // A negative limit is written as it is; zero is the value that means no limit and is left
         // out.
         setComponentRowLimit(q, -1);
         addSortInfo(addSortInfo(q, "a", "asc"), "b", "desc");
         // A filter without values still appears, as "empty":[], and does not hide the one added
         // after it.
         addMeasurementAttributeFilter(q, filter("empty", {}));
         addMeasurementAttributeFilter(q, filter("m", {"x"}));
       },
       R"({"gatewayIds":["g1"],"deviceIds":["d1"],"componentIds":["c1"],"from":1400000000000,"to":-9223372036854775808,"returnedMeasureAttributes":["lat","lon"],"showMeasureLocation": true,"componentRowLimit":-1,"sort":[{"a":"asc"},{"b":"desc"}],"measurementAttributeFilter":{"empty":[],"m":["x"]}})"},
      {"FlagsBackToFalseAndNoLimit",
       [](AdvancedDataInquiry* q) {
         // Flags switched back to false and a limit set back to 0 must leave the same body as a
         // fresh record.
         setShowMeasureLocation(setCountOnly(q, true), true);
         setShowMeasureLocation(setCountOnly(q, false), false);
         setComponentRowLimit(setComponentRowLimit(q, 5), 0);
       },
       R"({"from":0,"to":0})"},
      {"SharedFilterAndChain",
       [](AdvancedDataInquiry* q) {
         const auto a = filter("A", {"1"});
         const auto b = filter("B", {});
         addDevCompAttributeFilter(q, a);
         addMeasurementAttributeFilter(q, a);
         addValueFilter(q, a);
         // Adding b to the value filters links it behind a. The two other members hold a and
         // follow that link, so they show B as well, while valueFilter writes its first filter
         // alone.
         addValueFilter(q, b);
         addAttributeFilterValues(a.get(), "2");     // shows everywhere a is held
         addAttributeFilterValues(b.get(), "b\"1");  // written escaped
       },
       R"({"from":0,"to":0,"devCompAttributeFilter":{"A":["1","2"],"B":["b\"1"]},"measurementAttributeFilter":{"A":["1","2"],"B":["b\"1"]},"valueFilter":{"A":["1","2"]}})"},
      {"EscapedKeysAndTexts",
       [](AdvancedDataInquiry* q) {
         addGatewayIds(q, "g\\1");
         // The sort field becomes a JSON key, so keys need escaping just as values do.
         addSortInfo(q, "na\"me", "v\n");
         addDevCompAttributeFilter(q, filter("k\"", {"\x01"}));
       },
       R"({"gatewayIds":["g\\1"],"from":0,"to":0,"sort":[{"na\"me":"v\n"}],"devCompAttributeFilter":{"k\"":["\u0001"]}})"},
      {"MissingTextsIgnored",
       [](AdvancedDataInquiry* q) {
         addGatewayIds(q, std::nullopt);
         // A sort entry needs both texts; with the direction missing, the whole entry is dropped.
         addSortInfo(q, "a", std::nullopt);
         addDevCompAttributeFilter(q, nullptr);
         addValueFilter(q, nullptr);
         addAttributeFilterValues(nullptr, "x");
       },
       R"({"from":0,"to":0})"},
  };
  for (const InquiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AdvancedDataInquiry> inquiry = createAdvancedDataInquiryObject();
    c.fill(inquiry.get());
    EXPECT_EQ(sentBody([&] { return advancedDataInquiry(inquiry.get()); }), c.body);
    // The record is only read: it sends the same body again.
    EXPECT_EQ(sentBody([&] { return advancedDataInquiry(inquiry.get()); }), c.body);
  }
  // The cases differ in their bodies alone, so method, target and header lines are checked once,
  // on the last request.
  const RecordedRequest request = lastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/accounts/A1/data/search/advanced");
  EXPECT_EQ(libraryHeaders(request), kBothHeaders);
}

// Value filters form a linked chain through next, and a filter may be in several chains at once.
// An addition that would make a chain run back into itself has to be refused, with the links
// unchanged.
TEST_F(QueryTest, ValueFilterLoopsAreRefused) {
  const auto a = filter("A", {});
  const auto b = filter("B", {});
  const auto c = filter("C", {});
  std::unique_ptr<AdvancedDataInquiry> first = createAdvancedDataInquiryObject();
  std::unique_ptr<AdvancedDataInquiry> second = createAdvancedDataInquiryObject();
  addValueFilter(first.get(), a);
  addValueFilter(second.get(), b);
  addValueFilter(second.get(), c);  // b -> c
  struct Case {
    const char* name;
    AdvancedDataInquiry* record;
    std::shared_ptr<AttributeFilter> filter;
  };
  // A chain of one given its own head, and a chain of two given its tail and then its head.
  const std::vector<Case> loops{
      {"HeadAgain", first.get(), a},
      {"TailAgain", second.get(), c},
      {"HeadOfOwnChain", second.get(), b},
  };
  for (const Case& loop : loops) {
    SCOPED_TRACE(loop.name);
    // A refused addition still returns the record, so nested calls carry on with it.
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(addValueFilter(loop.record, loop.filter), loop.record); }),
              "addValueFilter::Filter already in the chain\n");
  }
  EXPECT_FALSE(a->next);
  EXPECT_EQ(c->next, nullptr);

  // a -> b -> c is fine; then c -> a (through the chain b's record holds) would close the loop.
  EXPECT_EQ(stderrOf([&] { addValueFilter(first.get(), b); }), "");
  // Only b was added, but it brings its own link along, so the first record's chain is now a, b,
  // c.
  EXPECT_EQ(a->next, b);
  // The second record's chain is b, c and does not contain a. The loop shows up only by following
  // a's own links, which lead to b and c, so comparing the new filter with the chain's members
  // would not be enough.
  EXPECT_EQ(stderrOf([&] { addValueFilter(second.get(), a); }), "addValueFilter::Filter already in the chain\n");
  EXPECT_FALSE(c->next);

  // A chain closed by hand is still written once.
  c->next = a;
  addDevCompAttributeFilter(first.get(), a);
  EXPECT_EQ(sentBody([&] { return advancedDataInquiry(first.get()); }),
            R"({"from":0,"to":0,"devCompAttributeFilter":{"A":[],"B":[],"C":[]},"valueFilter":{"A":[]}})");
  c->next.reset();  // no reference cycle left behind
}

struct ReportCase {
  const char* name;
  void (*fill)(AggregatedReportInterface*);
  const char* body;
};

TEST_F(QueryTest, ReportBodies) {
  // In contrast to the inquiry's row limit, offset and limit are written even when they are zero.
  const std::vector<ReportCase> cases{
      {"Fresh", [](AggregatedReportInterface*) {}, R"({"from":0,"to":0,"offset":0,"limit":0})"},
      {"Example",
       [](AggregatedReportInterface* r) {
         addReportGatewayIds(r, "g1");
         addReportDeviceIds(r, "d1");
         setLimit(r, 10);
         addAggregationMethods(addAggregationMethods(r, "min"), "max");
         setReportEndTimestamp(setReportStartTimestamp(r, 100), 200);
       },
       R"({"from":100,"to":200,"aggregationMethods":["min","max"],"offset":0,"limit":10,"deviceIds":["d1"],"gatewayIds":["g1"]})"},
      {"Everything",
       [](AggregatedReportInterface* r) {
         setReportStartTimestamp(r, 1400000000000);
         setReportEndTimestamp(r, 1400000000001);
         addAggregationMethods(r, "average");
         addDimensions(addDimensions(r, "deviceId"), "componentId");
         // The smallest int, written the same way as the smallest 64-bit value above. Together
         // with the largest int as limit it covers both ends of the range.
         setOffset(r, -2147483647 - 1);
         setLimit(r, 2147483647);
         setReportCountOnly(r, true);
         // A setter replaces the earlier value, so "json" remains; the adders, in contrast,
         // collect.
         setOutputType(setOutputType(r, "csv"), "json");
         addReportComponentIds(r, "c1");
         addReportSortInfo(r, "value", "desc");
         const auto tags = filter("Tags", {"a", "b"});
         // addFilters accepts the same filter twice and writes it twice, so the key Tags is
         // repeated in the expected body.
         addFilters(addFilters(r, tags), tags);
       },
       R"({"from":1400000000000,"to":1400000000001,"aggregationMethods":["average"],"dimensions":["deviceId","componentId"],"offset":-2147483648,"limit":2147483647,"countOnly": true,"outputType":"json","componentIds":["c1"],"sort":[{"value":"desc"}],"filters":{"Tags":["a","b"],"Tags":["a","b"]}})"},
      {"CountOnlyFalse", [](AggregatedReportInterface* r) { setReportCountOnly(setReportCountOnly(r, true), false); },
       R"({"from":0,"to":0,"offset":0,"limit":0})"},
      {"ChainedFilterAndEscapes",
       [](AggregatedReportInterface* r) {
         // The inquiry serves just to link B behind a, since addValueFilter is what sets that
         // link. It is destroyed when the lambda ends, before the report is sent, so the filters
         // have to stay alive through the report's hold on a and a's link to B.
         std::unique_ptr<AdvancedDataInquiry> inquiry = createAdvancedDataInquiryObject();
         const auto a = filter("A", {});
         addValueFilter(inquiry.get(), a);
         addValueFilter(inquiry.get(), filter("B", {"2"}));
         addFilters(r, a);
         setOutputType(r, "t\"");
         // A null filter and a missing dimension are ignored without leaving an empty member in
         // the body.
         addFilters(r, nullptr);
         addDimensions(r, std::nullopt);
       },
       R"({"from":0,"to":0,"offset":0,"limit":0,"outputType":"t\"","filters":{"A":[],"B":["2"]}})"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AggregatedReportInterface> report = createAggregatedReportInterface();
    c.fill(report.get());
    EXPECT_EQ(sentBody([&] { return aggregatedReportInterface(report.get()); }), c.body);
  }
  const RecordedRequest request = lastRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/accounts/A1/data/report");
  EXPECT_EQ(libraryHeaders(request), kBothHeaders);
}

TEST_F(QueryTest, RefusalsSendNothing) {
  struct Case {
    const char* name;
    bool with_token;
    std::function<std::optional<std::string>()> call;
    const char* message;
  };
  // The token is checked before the record: with both missing, the message is about the token. In
  // the cases that pass a fresh record, the temporary lives until the call has returned, so the
  // pointer taken from it stays valid.
  const std::vector<Case> cases{
      {"InquiryNoToken", false, [] { return advancedDataInquiry(createAdvancedDataInquiryObject().get()); },
       "advancedDataInquiry::Authorization Token not available\n"},
      {"InquiryNoTokenNoRecord", false, [] { return advancedDataInquiry(nullptr); },
       "advancedDataInquiry::Authorization Token not available\n"},
      {"InquiryNoRecord", true, [] { return advancedDataInquiry(nullptr); },
       "advancedDataInquiry::AdvancedDataInquiry object cannot be NULL\n"},
      {"ReportNoToken", false, [] { return aggregatedReportInterface(createAggregatedReportInterface().get()); },
       "aggregatedReportInterface::Authorization Token not available\n"},
      {"ReportNoRecord", true, [] { return aggregatedReportInterface(nullptr); },
       "aggregatedReportInterface::AggregatedReportInterface object cannot be NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's set-up has already stored a token, so the cases without one must clear it.
    configurations.authorization_key = c.with_token ? OptionalText("user-token") : std::nullopt;
    EXPECT_EQ(refused(c.call), c.message);
  }
  // A filter needs a name, so creation fails with a null pointer and a message, whereas a missing
  // value is skipped silently.
  EXPECT_EQ(stderrOf([] { EXPECT_FALSE(createAttributeFilterObject(std::nullopt)); }),
            "createAttributeFilterObject::Filter name cannot be NULL\n");
}

}  // namespace
}  // namespace telora::testing
