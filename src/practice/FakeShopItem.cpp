#include "practice/FakeShopItem.h"

#include <iconv.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

// Deleter that lets a unique_ptr own the conversion descriptor in toGbk, so that it is closed when
// the conversion throws as well as on a normal return.
struct IconvCloser
{
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Escapes a value for use between double quotes: a"b&c becomes a&quot;b&amp;c. Single quotes and >
// pass through unchanged, so the result does not fit a single-quoted attribute. Working byte by
// byte is sound for UTF-8, because the bytes of a multi-byte character are all 0x80 or above and
// cannot equal one of the three escaped characters. Going through the input once also keeps the
// ampersands of the new entities from being escaped again.
std::string attribute(const std::string& value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Each row holds a heading and its sub-categories, separated by ASCII commas, which appendMenu
// splits. The position of a row gives its number in the links, so reordering rows changes the
// hrefs. As with all page text here, the characters must exist in GBK, or toGbk throws for the GBK
// encodings.
const char* const MENU[][2] = {
    {"家用电器", "电视,空调,洗衣机,冰箱,厨卫大电,厨房小电,生活电器,个护健康"},
    {"手机", "手机通讯,运营商,手机配件,摄影摄像,数码配件,影音娱乐,智能设备"},
    {"电脑", "电脑整机,电脑配件,外设产品,游戏设备,网络产品,办公设备,文具"},
    {"家居", "家纺,灯具,生活日用,家装软饰,宠物生活,厨具,餐具,收纳用品"},
    {"男装", "女装,童装,内衣,配饰,男鞋,女鞋,运动鞋,户外鞋,箱包"},
    {"美妆", "面部护肤,香水彩妆,男士护肤,洗发护发,口腔护理,身体护理"},
    {"食品", "新鲜水果,蔬菜蛋品,精选肉类,海鲜水产,冷饮冻食,休闲食品"},
    {"图书", "童书,教育,文艺,经管,励志,人文社科,生活,科技,电子书"},
};

// Name and value pairs that appendDetail prints once as the short parameter list and again in each
// of its eight table groups. They are inserted without escaping, and the value also goes into a
// single-quoted title, so a row must not contain an apostrophe or markup characters.
const char* const PRODUCT_PARAMS[][2] = {
    {"品牌", "Apple"},
    {"型号", "iPhone 11"},
    {"入网型号", "A2223"},
    {"上市年份", "2019年"},
    {"上市月份", "9月"},
    {"机身颜色", "黑色"},
    {"机身长度（mm）", "150.9"},
    {"机身宽度（mm）", "75.7"},
    {"机身厚度（mm）", "8.3"},
    {"机身重量（g）", "194"},
    {"机身材质工艺", "以官网信息为准"},
    {"操作系统", "iOS"},
    {"CPU型号", "A13 仿生"},
    {"CPU核数", "六核"},
    {"ROM", "128GB"},
    {"主屏幕尺寸（英寸）", "6.1英寸"},
    {"分辨率", "1792x828"},
    {"屏幕材质类型", "LCD"},
    {"后摄主摄像素", "1200万像素"},
    {"前摄主摄像素", "1200万像素"},
    {"电池容量（mAh）", "以官网信息为准"},
    {"充电器", "以官网信息为准"},
    {"无线充电", "支持无线充电"},
    {"SIM卡类型", "Nano SIM"},
};

// Placeholder for bytes that are invalid in the page's encoding. Being plain ASCII, it passes
// through toGbk unchanged, whereas the invalid bytes themselves would make the conversion fail;
// productPageBytes swaps it for them afterwards.
constexpr const char* UNDECODABLE_MARK = "{{undecodable}}";

// Writes everything up to the end of the head. The charset is only printed in the meta tag and
// converts nothing, so the caller must pass the name that matches the bytes finally sent.
void appendHead(std::string& html, const FakeShopItem::Page& page, const std::string& charset)
{
    html += "<!DOCTYPE HTML>\n<html lang=\"zh-CN\">\n<head>\n    <!-- shouji -->\n";
    html += "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\" />\n";
    // The placeholder sits in the middle of the title, so the bad bytes end up inside text that a
    // reader may want to extract, with readable text on both sides. Without undecodableBytes an
    // empty string is inserted and the title runs on unbroken.
    html +=
        "    <title>【AppleiPhone 11】Apple iPhone 11 (A2223) 128GB 黑色 移动联通电信4G手机 双卡双待" +
        std::string(page.undecodableBytes ? UNDECODABLE_MARK : "") +
        "【行情 报价 价格 评测】-京东</title>\n"
        "    <meta name=\"keywords\" content=\"AppleiPhone 11,AppleiPhone 11,AppleiPhone 11报价,"
        "AppleiPhone 11报价\"/>\n"
        "    <meta name=\"description\" content=\"【AppleiPhone 11】京东JD.COM提供AppleiPhone 11正品行货，"
        "并包括AppleiPhone 11网购指南，以及AppleiPhone 11图片、iPhone 11参数、iPhone 11评论、"
        "iPhone 11心得、iPhone 11技巧等信息，网购AppleiPhone 11上京东,放心又轻松\" />\n"
        "    <meta name=\"format-detection\" content=\"telephone=no\">\n"
        "    <meta http-equiv=\"mobile-agent\" content=\"format=xhtml; "
        "url=//item.m.jd.com/product/100012043978.html\">\n"
        "    <meta http-equiv=\"X-UA-Compatible\" content=\"IE=Edge\">\n"
        "    <link rel=\"canonical\" href=\"//item.jd.com/100012043978.html\"/>\n";
    for (const char* host :
         {"misc.360buyimg.com", "img10.360buyimg.com", "img11.360buyimg.com", "img12.360buyimg.com",
          "img13.360buyimg.com", "img14.360buyimg.com", "img30.360buyimg.com", "pi.3.cn", "ad.3.cn",
          "dx.3.cn", "c.3.cn", "d.jd.com", "x.jd.com", "wl.jd.com"})
        html += "    <link rel=\"dns-prefetch\" href=\"//" + std::string(host) + "\"/>\n";
    // The scripts hold text that resembles markup. The J-follow-tpl template repeats the
    // J-follow-shop class and the mbNav-3 clstag that appendCrumb puts on real elements, but with
    // {{vid}} and {{cat}} as values. To an HTML parser a script body is raw text, so no such
    // elements exist there; a plain text search would meet these before the real ones. The braces
    // do not disturb productPageBytes, which looks for the complete placeholder.
    html +=
        "    <link rel=\"stylesheet\" type=\"text/css\" "
        "href=\"//misc.360buyimg.com/??jdf/1.0.0/unit/ui-base/5.0.0/ui-base.css,"
        "jdf/1.0.0/unit/shortcut/5.0.0/shortcut.css,jdf/1.0.0/unit/global-header/5.0.0/global-header.css,"
        "jdf/1.0.0/unit/myjd/5.0.0/myjd.css,jdf/1.0.0/unit/nav/5.0.0/nav.css\" media=\"all\" />\n"
        "    <link type=\"text/css\" rel=\"stylesheet\" "
        "href=\"//storage.360buyimg.com/retail-mall/item/pc/unit/main/5.4.2/css/main.css\"/>\n"
        "    <script>\n"
        "        var pageConfig = {\n"
        "            compatible: true,\n"
        "            product: {\n"
        "                modules: ['address','prom','colorsize','buytype','baitiao','o2o','buybtn',"
        "'track','suits','crumb','fittings','contact','popbox','preview','info','imcenter','jdservice',"
        "'commitments','guarantee','gift','jdservicePlus','yanbao'],\n"
        "                imageAndVideoJson: {\"mainVideoId\":\"\"},\n"
        "                ishuanbao: 0,\n"
        "                skuid: 100012043978,\n"
        "                skuMarkJson: {\"isxg\":false,\"isJDexpress\":false,\"isrecyclebag\":false,"
        "\"isSds\":false,\"isSopJSOLTag\":false,\"isyy\":false,\"isPOPDistribution\":false,"
        "\"isSopUseSelfStock\":false,\"isGlobalPurchase\":false,\"NosendWMS\":false,\"presale\":false,"
        "\"isTimeMark\":false,\"isSopWareService\":false,\"pg\":false,\"unused\":false,\"ispt\":false,"
        "\"noSaleFlag\":false,\"isOripack\":false,\"fare\":false,\"isSopFullFillPC\":false,"
        "\"isDasaleSku\":false},\n"
        "                name: '\\u0041\\u0070\\u0070\\u006c\\u0065\\u0069\\u0050\\u0068\\u006f\\u006e\\u0065"
        "\\u0020\\u0031\\u0031',\n"
        "                skuidkey:'2E6A1C0F2C5E4BC3F0C2C0A1B2F1A0E4',\n"
        "                href: '//item.jd.com/100012043978.html',\n"
        "                src: 'jfs/t1/79248/22/3009/108440/5d15ffb7E7c37ed7b/d8f2d5a3b0e3a8c1.jpg',\n"
        "                imageList: [\"jfs/t1/79248/22/3009/108440/5d15ffb7E7c37ed7b/d8f2d5a3b0e3a8c1.jpg\","
        "\"jfs/t1/59022/28/10293/141808/5d78088fEf6e7862d/68836f52ffaaad96.jpg\","
        "\"jfs/t1/49658/15/10229/121008/5d78088fE8a0b7e8f/0d2a7f1c2f6c0bcd.jpg\"],\n"
        "                cat: [9987,653,655],\n"
        "                forceAdUpdate: '8221',\n"
        "                brand: 14026,\n"
        "                pType: 1,\n"
        "                isClosePCShow: false,\n"
        "                pTag: 0,\n"
        "                isPop: false,\n"
        "                venderId: 1000004123,\n"
        "                shopId: '1000004123',\n"
        "                commentVersion: '17085',\n"
        "                specialAttrs: [\"isFlashPurchase-0\",\"packType\",\"isHaiGou\",\"IsNewGoods\","
        "\"isCanUseJQ-1\",\"isCanUseDQ-1\",\"isSupportCard\",\"is7ToReturn-1\",\"isPrescriptCat-0\","
        "\"isOverseaPurchase-0\",\"sevenType-4\",\"thwa-3\",\"isNSNGgoods-0\"],\n"
        "                recommend: [0,1,2,3,4,5,6,7,8,9],\n"
        "                easyBuyUrl: '//easybuy.jd.com/skuDetail/newSubmitEasybuyOrder.action',\n"
        "                colorSize: [{\"skuId\":100012043978,\"颜色\":\"黑色\",\"版本\":\"128GB\"},"
        "{\"skuId\":100012043976,\"颜色\":\"白色\",\"版本\":\"128GB\"},"
        "{\"skuId\":100004770237,\"颜色\":\"紫色\",\"版本\":\"64GB\"}],\n"
        "                warestatus: 1,\n"
        "                desc: '//cd.jd.com/description/channel?skuId=100012043978&mainSkuId=100012043978"
        "&charset=utf-8&cdn=2',\n"
        "                twoColumn: false,\n"
        "                isZyCategory: false\n"
        "            }\n"
        "        };\n"
        "        try {\n"
        "            function is_sort_black_list() {\n"
        "                var jump_sort_list = {'6881':3,'1195':3,'10011':3,'6980':3,'12360':3};\n"
        "                if (jump_sort_list['' + pageConfig.product.cat[2]] == 1) { return true; }\n"
        "                return pageConfig.product.cat.length < 3 && pageConfig.product.skuid > 0;\n"
        "            }\n"
        "            if (!is_sort_black_list()) { document.domain = 'jd.com'; }\n"
        "        } catch (e) {}\n"
        "    </script>\n"
        // A template the page's own scripts fill in: a script body, not an element.
        "    <script type=\"text/template\" id=\"J-follow-tpl\">\n"
        "        <div class=\"follow J-follow-shop\" data-vid=\"{{vid}}\"><i class=\"sprite-follow\"></i>"
        "<span>关注店铺</span></div>\n"
        "        <a href=\"//list.jd.com/list.html?cat={{cat}}\" "
        "clstag=\"shangpin|keycount|product|mbNav-3\">{{name}}</a>\n"
        "    </script>\n"
        "    <style>.follow{cursor:pointer} .J-follow-shop > i{display:inline-block;width:12px}</style>\n"
        "</head>\n";
}

// Opens the body, which appendFooter closes, so it has to come straight after appendHead. Several
// li elements in the right-hand list have no end tag. HTML allows that, since the next li or the
// end of the list closes them, but a reader that expects balanced tags as in XML would nest them
// wrongly.
void appendTopBars(std::string& html)
{
    html += "<body version=\"140120\">\n<script>\n"
            "    (function(){var h=document.getElementsByTagName('html')[0];"
            "if(screen.width<1210){h.className+=' root61';}})();\n"
            "</script>\n"
            "<div id=\"shortcut-2014\">\n  <div class=\"w\">\n    <ul class=\"fl\">\n"
            "      <li class=\"dropdown\" id=\"ttbar-mycity\"><div class=\"dt cw-icon\">"
            "<i class=\"iconfont\">&#xe608;</i>北京<i class=\"ci-right\"><s>&#x25c7;</s></i></div>\n"
            "        <div class=\"dd dropdown-layer\">\n";
    // Every entry gets the same data-id, so entries can be told apart only by their text.
    for (const char* city :
         {"北京", "上海", "天津", "重庆", "河北", "山西", "河南", "辽宁", "吉林", "黑龙江", "内蒙古", "江苏",
          "山东", "安徽", "浙江", "福建", "湖北", "湖南", "广东", "广西", "江西", "四川",   "海南",   "贵州",
          "云南", "西藏", "陕西", "甘肃", "青海", "宁夏", "新疆", "港澳", "台湾", "钓鱼岛", "海外"})
        html += "          <div class=\"item\"><a href=\"javascript:void(0)\" data-id=\"1\">" +
                std::string(city) + "</a></div>\n";
    html +=
        "        </div>\n      </li>\n    </ul>\n    <ul class=\"fr\">\n"
        "      <li class=\"fore1\" id=\"ttbar-login\"><a href=\"javascript:login();\" class=\"link-login\">"
        "你好，请登录</a>&nbsp;&nbsp;<a href=\"javascript:regist();\" class=\"link-regist style-red\">"
        "免费注册</a>\n"
        "      <li class=\"spacer\">\n"
        "      <li class=\"fore2\"><div class=\"dt\"><a target=\"_blank\" "
        "href=\"//order.jd.com/center/list.action\">"
        "我的订单</a></div>\n"
        "      <li class=\"spacer\">\n"
        "      <li class=\"fore3 dropdown\" id=\"ttbar-myjd\"><div class=\"dt cw-icon\">"
        "<a target=\"_blank\" href=\"//home.jd.com/\">我的京东</a></div>\n"
        "      <li class=\"spacer\">\n"
        "      <li class=\"fore4\" id=\"ttbar-member\"><div class=\"dt\"><a target=\"_blank\" "
        "href=\"//vip.jd.com/\">京东会员</a></div>\n"
        "      <li class=\"fore5\" id=\"ttbar-ent\"><div class=\"dt\"><a target=\"_blank\" "
        "href=\"//b.jd.com/\">企业采购</a></div>\n"
        "    </ul>\n    <span class=\"clr\"></span>\n  </div>\n</div>\n"
        "<div id=\"o-header-2013\"><div id=\"header-2013\" style=\"display:none;\"></div></div>\n"
        "<div class=\"w\">\n  <div id=\"logo-2014\"><a href=\"//www.jd.com/\" class=\"logo\">京东</a></div>\n"
        "  <div id=\"search-2014\">\n    <ul id=\"shelper\" class=\"hide\"></ul>\n"
        "    <div class=\"form\"><input type=\"text\" onkeydown=\"javascript:if(event.keyCode==13) "
        "search('key');\" autocomplete=\"off\" id=\"key\" accesskey=\"s\" class=\"text\" />"
        "<button onclick=\"search('key');return false;\" class=\"button "
        "cw-icon\"><i></i>搜索</button></div>\n"
        "  </div>\n"
        "  <div id=\"hotwords-2014\">";
    // The word goes into the query string without percent-encoding. It is therefore converted
    // along with the rest of the page, and the bytes of the href differ between a GBK and a UTF-8
    // page.
    for (const char* word : {"手机", "笔记本", "家电狂欢", "母婴好物", "清洁用品", "酒水饮料", "图书"})
        html += "<a href=\"//search.jd.com/Search?keyword=" + std::string(word) + "\" target=\"_blank\">" +
                word + "</a>";
    html += "</div>\n</div>\n";
}

// Prints the category menu from MENU, with seven links for each sub-category: one for the name and
// six leaves. The links share the //list.jd.com/list.html?cat= prefix with the breadcrumb and come
// before it in the page, but carry no clstag. Searching by address alone would therefore find a
// menu entry first.
void appendMenu(std::string& html)
{
    html += "<div id=\"nav-2014\">\n  <div class=\"w\">\n    <div class=\"w-spacer\"></div>\n"
            "    <div id=\"categorys-2014\" class=\"dropdown\">\n      <div class=\"dt\">"
            "<a target=\"_blank\" href=\"//www.jd.com/allSort.aspx\">全部商品分类</a></div>\n"
            "      <div class=\"dd\"><div class=\"dd-inner\">\n";
    int group = 0;
    for (const auto& entry : MENU) {
        ++group;
        html += "        <div class=\"item fore" + std::to_string(group) +
                "\">\n          <h3><a href=\"//channel.jd.com/" + std::to_string(group) + ".html\">" +
                entry[0] +
                "</a></h3><i>&gt;</i>\n"
                "          <div class=\"item-sub\">\n";
        std::string names = entry[1];
        int index = 0;
        // Splits at commas. For "a,bc", of size 4, the first pass takes "a" and moves start to 2;
        // the second finds no comma, sets end to 4, takes "bc" and moves start to 5, which ends
        // the loop. Because the test is <= and not <, a trailing comma would give one more, empty
        // name, and an empty list a single empty name.
        for (std::size_t start = 0; start <= names.size();) {
            auto end = names.find(',', start);
            if (end == std::string::npos)
                end = names.size();
            const std::string name = names.substr(start, end - start);
            ++index;
            // The numbers come from the positions, both counted from 1. In the second group, the
            // third name gets cat=602,703 and its leaves get 602,703,801 to 602,703,806.
            html += "            <dl class=\"fore" + std::to_string(index) +
                    "\"><dt><a href=\"//list.jd.com/list.html?cat=" + std::to_string(600 + group) + "," +
                    std::to_string(700 + index) + "\" target=\"_blank\">" + name + "<i>&gt;</i></a></dt><dd>";
            for (int leaf = 1; leaf <= 6; ++leaf)
                html += "<a href=\"//list.jd.com/list.html?cat=" + std::to_string(600 + group) + "," +
                        std::to_string(700 + index) + "," + std::to_string(800 + leaf) +
                        "\" target=\"_blank\">" + name + "精选" + std::to_string(leaf) + "</a>";
            html += "</dd></dl>\n";
            start = end + 1;
        }
        html += "          </div>\n        </div>\n";
    }
    html += "      </div></div>\n    </div>\n    <div id=\"navitems-2014\"><ul id=\"navitems-group1\">"
            "<li class=\"fore1\"><a target=\"_blank\" href=\"//miaosha.jd.com/\">秒杀</a>"
            "<li class=\"fore2\"><a target=\"_blank\" href=\"//a.jd.com/\">优惠券</a>"
            "<li class=\"fore3\"><a target=\"_blank\" href=\"//plus.jd.com/\">PLUS会员</a>"
            "<li class=\"fore4\"><a target=\"_blank\" href=\"//red.jd.com/\">闪购</a></ul></div>\n"
            "  </div>\n</div>\n";
}

// Writes the breadcrumb and the shop contact block. This is where two of the page's variable parts
// go: the category link and the first vender id. The other ids follow in appendDetail.
void appendCrumb(std::string& html, const FakeShopItem::Page& page)
{
    html += "<div class=\"crumb-wrap\" id=\"crumb-wrap\">\n  <div class=\"w\">\n    <div class=\"crumb fl "
            "clearfix\">\n"
            "      <div class=\"item first\"><a href=\"//shouji.jd.com\" "
            "clstag=\"shangpin|keycount|product|mbNav-1\">手机通讯</a></div>\n"
            "      <div class=\"sep\">&gt;</div>\n"
            "      <div class=\"item\"><a href=\"//list.jd.com/list.html?cat=9987,653\" "
            "clstag=\"shangpin|keycount|product|mbNav-2\">手机通讯</a></div>\n"
            "      <div class=\"sep\">&gt;</div>\n";
    // Without a categoryLink the entry is still there, with the same text but another address and
    // a clstag ending in mbNav-3x. An exact match on mbNav-3 then finds nothing, while a prefix or
    // substring match wrongly accepts the entry. The given link is escaped, so an & in it appears
    // as &amp; and has to be decoded by whoever reads the attribute.
    if (page.categoryLink)
        html += "      <div class=\"item\"><a href=\"" + attribute(*page.categoryLink) +
                "\" clstag=\"shangpin|keycount|product|mbNav-3\">手机</a></div>\n";
    else
        html += "      <div class=\"item\"><a href=\"//shouji.jd.com/phone\" "
                "clstag=\"shangpin|keycount|product|mbNav-3x\">手机</a></div>\n";
    html +=
        "      <div class=\"sep\">&gt;</div>\n"
        "      <div class=\"item\"><div class=\"J-crumb-br crumb-br EDropdown\"><div class=\"inner border\">"
        "<div class=\"head\" data-drop=\"head\"><a href=\"//list.jd.com/list.html?cat=9987,653,655&amp;"
        "ev=exbrand_14026\" clstag=\"shangpin|keycount|product|mbNav-4\">Apple</a><i class=\"arrow\"></i>"
        "</div></div></div></div>\n"
        "      <div class=\"sep\">&gt;</div>\n"
        "      <div class=\"item ellipsis\" title=\"AppleiPhone 11\">AppleiPhone 11</div>\n"
        "    </div>\n"
        "    <div class=\"contact fr clearfix\">\n"
        "      <div class=\"J-hove-wrap EDropdown fr\">\n"
        "        <div class=\"item\"><div class=\"name\"><a href=\"//mall.jd.com/index-1000004123.html\" "
        "target=\"_blank\" title=\"Apple产品京东自营旗舰店\" "
        "clstag=\"shangpin|keycount|product|dianpu_oversea\">"
        "Apple产品京东自营旗舰店</a></div></div>\n"
        "        <div class=\"item hide J-im-item\"><div class=\"J-im-btn\"></div></div>\n"
        "        <div class=\"item\"><div class=\"J-jimi-btn\"><i class=\"sprite-jimi\"></i>"
        "<a href=\"#none\">JIMI</a></div></div>\n"
        // Hidden twin of the button, shown by script on narrow screens: one class more.
        "        <div class=\"follow J-follow-shop hide\" data-vid=\"3333333333\"><i "
        "class=\"sprite-follow\"></i>"
        "<span>关注店铺</span></div>\n";
    // Only the first id is used here: for ids 11, 22 and 33 this button gets 11, and appendDetail
    // prints 22 and 33. The check is needed because front() must not be called on an empty list.
    // With no ids the hidden twin above is still written, so an element with the J-follow-shop
    // class exists even then, told apart by its extra hide class.
    if (!page.venderIds.empty())
        html += "        <div class=\"follow J-follow-shop\" data-vid=\"" +
                attribute(page.venderIds.front()) +
                "\" clstag=\"shangpin|keycount|product|guanzhu\"><i class=\"sprite-follow\"></i>"
                "<span>关注店铺</span></div>\n";
    html += "      </div>\n    </div>\n    <div class=\"clr\"></div>\n  </div>\n</div>\n";
}

// Writes the preview pictures, the price block and the choice of colour and version. Nothing here
// depends on the Page or on the sku under which the page is registered; the item number is fixed
// text. The price span is left empty, so no price can be read from the markup.
void appendIntro(std::string& html)
{
    html += "<div class=\"w\">\n  <div class=\"product-intro clearfix\">\n"
            "    <div class=\"preview-wrap\"><div class=\"preview\" id=\"preview\">\n"
            "      <div id=\"preview-n1\" class=\"jqzoom main-img\" data-big=\"1\"><img id=\"preview-img\" "
            "width=\"350\" "
            "data-origin=\"//img10.360buyimg.com/n1/jfs/t1/79248/22/3009/108440/5d15ffb7E7c37ed7b/"
            "d8f2d5a3b0e3a8c1.jpg\" "
            "alt=\"AppleiPhone 11\" src=\"//img10.360buyimg.com/n1/s450x450_jfs/t1/79248/22/3009/108440/"
            "5d15ffb7E7c37ed7b/d8f2d5a3b0e3a8c1.jpg\"></div>\n"
            "      <div class=\"preview-list\"><a id=\"preview-forward\" href=\"javascript:;\" "
            "class=\"arrow-next\">"
            "<i class=\"sprite-arrow-next\"></i></a><div id=\"preview-list\" class=\"preview-items\"><ul "
            "class=\"lh\">\n";
    // Both addresses of a picture are derived from i, so they have to change together: i = 2 gives
    // 59056 in the path and a file name ending in 92. The li elements are again left unclosed.
    for (int i = 0; i < 8; ++i)
        html += "        <li><img alt=\"AppleiPhone 11\" src=\"//img14.360buyimg.com/n5/s54x54_jfs/t1/" +
                std::to_string(59022 + i * 17) + "/28/10293/141808/5d78088fEf6e7862d/68836f52ffaaad9" +
                std::to_string(i) + ".jpg\" data-url=\"jfs/t1/" + std::to_string(59022 + i * 17) +
                "/28/10293/141808/5d78088fEf6e7862d/68836f52ffaaad9" + std::to_string(i) +
                ".jpg\" data-img=\"1\" width=\"54\" height=\"54\">\n";
    html +=
        "      </ul></div></div>\n    </div></div>\n"
        "    <div class=\"itemInfo-wrap\">\n"
        "      <div class=\"sku-name\">Apple iPhone 11 (A2223) 128GB 黑色 移动联通电信4G手机 双卡双待</div>\n"
        "      <div class=\"news\"><div class=\"item hide\" id=\"p-ad\" "
        "title=\"【iPhone11限时抢购】新品上市，享12期免息！\">【iPhone11限时抢购】新品上市，享12期免息！</"
        "div></div>\n"
        "      <div class=\"summary summary-first\"><div class=\"summary-price-wrap\">"
        "<div class=\"summary-price J-summary-price\"><div class=\"dt\">京 东 价</div><div class=\"dd\">"
        "<span class=\"p-price\"><span>￥</span><span class=\"price J-p-100012043978\"></span></span>"
        "<a class=\"notice J-notify-sale\" data-type=\"1\" data-sku=\"100012043978\" "
        "href=\"#none\">降价通知</a>"
        "</div></div></div></div>\n"
        "      <div id=\"choose-attrs\">\n";
    const char* const colors[] = {"黑色", "白色", "紫色", "黄色", "绿色", "红色"};
    const char* const versions[] = {"64GB", "128GB", "256GB"};
    html += "        <div id=\"choose-attr-1\" class=\"li p-choose\" data-type=\"颜色\" data-idx=\"0\">"
            "<div class=\"dt\">选择颜色</div><div class=\"dd\">\n";
    int colorIndex = 0;
    // The index is appended as a digit to an eleven-digit prefix, giving 100012043970 for the
    // first colour and 100012043975 for the sixth. None of these is the page's own 100012043978.
    // More than ten colours would make the numbers one digit longer.
    for (const char* color : colors)
        html += "          <div class=\"item\" data-sku=\"10001204397" + std::to_string(colorIndex++) +
                "\" data-value=\"" + color +
                "\"><b></b><a href=\"#none\" clstag=\"shangpin|keycount|product|yanse-" + color +
                "\"><img data-img=\"1\" src=\"//img10.360buyimg.com/n9/s40x40_jfs/t1/1.jpg\" width=\"40\" "
                "height=\"40\" alt=\"" +
                color + "\"><i>" + color + "</i></a></div>\n";
    html +=
        "        </div></div>\n        <div id=\"choose-attr-2\" class=\"li p-choose\" data-type=\"版本\" "
        "data-idx=\"1\"><div class=\"dt\">选择版本</div><div class=\"dd\">\n";
    // Unlike the colours, these entries have no data-sku, only a data-value.
    for (const char* version : versions)
        html += "          <div class=\"item\" data-value=\"" + std::string(version) +
                "\"><b></b>"
                "<a href=\"#none\" clstag=\"shangpin|keycount|product|xuanzebanben\">" +
                version + "</a></div>\n";
    html += "        </div></div>\n      </div>\n"
            "      <div id=\"choose-btns\" class=\"choose-btns clearfix\"><div class=\"choose-amount\">"
            "<div class=\"wrap-input\"><input class=\"text buy-num\" id=\"buy-num\" value=\"1\" "
            "data-max=\"200\"/></div></div>\n"
            "        <a href=\"//cart.jd.com/gate.action?pid=100012043978&amp;pcount=1&amp;ptype=1\" "
            "id=\"InitCartUrl\" class=\"btn-special1 btn-lg\" clstag=\"shangpin|keycount|product|addtocart\">"
            "加入购物车</a>\n      </div>\n    </div>\n  </div>\n</div>\n";
}

// Writes the side column with the remaining vender ids and the recommendations, then the product
// details. Most of the length comes from repeated filler, which surrounds the few elements that
// vary with the Page.
void appendDetail(std::string& html, const FakeShopItem::Page& page)
{
    html += "<div class=\"w\">\n  <div class=\"aside\">\n    <div class=\"m m-aside popbox\" id=\"popbox\">\n"
            "      <div class=\"mt\"><h3><a href=\"//mall.jd.com/index-1000004123.html\" target=\"_blank\" "
            "title=\"Apple产品京东自营旗舰店\">Apple产品京东自营旗舰店</a></h3></div>\n"
            "      <div class=\"mc\"><div class=\"pop-score-summary\"><div class=\"btns\">"
            "<a href=\"//mall.jd.com/index-1000004123.html\" target=\"_blank\" class=\"btn-def enter-shop\">"
            "<i class=\"sprite-enter\"></i><span>进店逛逛</span></a>\n";
    // Starts at 1 because appendCrumb has already printed the first id, so a list of none or one
    // adds nothing here. These buttons have the same class as the one in the breadcrumb, but their
    // clstag ends in guanzhu_popbox.
    for (std::size_t i = 1; i < page.venderIds.size(); ++i)
        html += "        <div class=\"follow J-follow-shop\" data-vid=\"" + attribute(page.venderIds[i]) +
                "\" clstag=\"shangpin|keycount|product|guanzhu_popbox\"><i class=\"sprite-follow\"></i>"
                "<span>关注店铺</span></div>\n";
    html += "      </div></div></div>\n    </div>\n"
            "    <div class=\"m m-aside\" id=\"view-buy\"><div class=\"mt\"><h3>达人选购</h3></div>"
            "<div class=\"mc\"><ul class=\"plist\">\n";
    // The item numbers run from 100004770200 in steps of 7 up to 100004770403. The literal does
    // not fit a 32-bit int, so the compiler gives it a wider type and the sum is computed in that
    // type, although i is an int.
    for (int i = 0; i < 30; ++i)
        html += "      <li class=\"fore" + std::to_string(i + 1) +
                "\"><div class=\"p-img\"><a href=\"//item.jd.com/" + std::to_string(100004770200 + i * 7) +
                ".html\" target=\"_blank\"><img height=\"150\" width=\"150\" "
                "data-lazy-img=\"//img11.360buyimg.com/n2/jfs/t1/" +
                std::to_string(8000 + i) +
                "/1/1/1/a.jpg\"></a>"
                "</div><div class=\"p-name\"><a href=\"//item.jd.com/" +
                std::to_string(100004770200 + i * 7) + ".html\" target=\"_blank\">推荐商品第" +
                std::to_string(i + 1) +
                "款 智能手机 全网通 双卡双待 "
                "超长待机 拍照手机</a></div><div class=\"p-price\"><strong class=\"J-p-" +
                std::to_string(100004770200 + i * 7) + "\">￥<i></i></strong></div>\n";
    html +=
        "    </ul></div></div>\n  </div>\n"
        "  <div class=\"detail\">\n    <div class=\"ETab\" id=\"detail\"><div class=\"tab-main large\"><ul>"
        "<li data-tab=\"trigger\" class=\"current\">商品介绍<li data-tab=\"trigger\">规格与包装"
        "<li data-tab=\"trigger\">售后保障<li data-tab=\"trigger\">商品评价</ul></div>\n"
        "      <div class=\"tab-con\"><div data-tab=\"item\"><div class=\"p-parameter\">"
        "<ul class=\"parameter2 p-parameter-list\">\n";
    // The title is in single quotes here, unlike the double-quoted attributes around it, so a
    // reader has to accept both forms. Name and value are separated by a full-width colon, not the
    // ASCII one.
    for (const auto& param : PRODUCT_PARAMS)
        html += "        <li title='" + std::string(param[1]) + "'>" + param[0] + "：" + param[1] + "</li>\n";
    html += "      </ul></div>\n      <div class=\"Ptable\">\n";
    // Repeats the whole parameter table eight times, changing only the number in the heading, so a
    // parameter name does not identify a single row.
    for (int group = 0; group < 8; ++group) {
        html += "        <div class=\"Ptable-item\"><h3>主体" + std::to_string(group + 1) +
                "</h3><dl class=\"clearfix\">\n";
        // Each dt is followed by two dd elements: the first holds a help text that repeats the
        // name, the second the value. Code that takes the first dd after a name gets the help
        // text.
        for (const auto& param : PRODUCT_PARAMS)
            html += "          <dt>" + std::string(param[0]) +
                    "</dt><dd class=\"Ptable-tips\"><a href=\"#none\">"
                    "<i class=\"Ptable-sprite-question\"></i></a><div class=\"tips\"><div "
                    "class=\"Ptable-sprite-up\">"
                    "</div><div class=\"content\"><p>" +
                    param[0] +
                    "以实物为准，仅供参考。</p></div></div></dd>"
                    "<dd>" +
                    param[1] + "</dd>\n";
        html += "        </dl></div>\n";
    }
    html += "      </div>\n      <div class=\"package-list\"><h3>包装清单</h3><p>iPhone 11 "
            "x1，USB-C转Lightning连接线"
            " x1，资料 x1</p></div>\n"
            "      <div id=\"J-detail-content\"><p>&nbsp;</p><br><br>\n"
            "      </div></div></div>\n    </div>\n  </div>\n</div>\n";
}

// Writes the footer and the closing scripts, then closes body and html, so it must be the last
// append call.
void appendFooter(std::string& html)
{
    html += "<div id=\"footer-2017\"><div class=\"w\">\n  <div id=\"service-2017\"><div class=\"slogen\">"
            "<span class=\"item fore1\"><i></i>品类齐全，轻松购物</span><span class=\"item fore2\"><i></i>"
            "多仓直发，极速配送</span><span class=\"item fore3\"><i></i>正品行货，精致服务</span>"
            "<span class=\"item fore4\"><i></i>天天低价，畅选无忧</span></div>\n"
            "  <div class=\"jd-help\">\n";
    const char* const columns[] = {"购物指南", "配送方式", "支付方式", "售后服务", "特色服务"};
    // The link addresses depend only on i, from 101-31 to 106-186, so they are the same in each
    // column and only the texts differ.
    for (const char* column : columns) {
        html += "    <dl class=\"fore1\"><dt>" + std::string(column) + "</dt>";
        for (int i = 1; i <= 6; ++i)
            html += "<dd><a rel=\"nofollow\" target=\"_blank\" href=\"//help.jd.com/user/issue/" +
                    std::to_string(100 + i) + "-" + std::to_string(i * 31) + ".html\">" + column + "说明" +
                    std::to_string(i) + "</a></dd>";
        html += "</dl>\n";
    }
    html +=
        "  </div></div>\n  <div id=\"footer-2014\"><div class=\"links\">"
        "<a rel=\"nofollow\" target=\"_blank\" href=\"//about.jd.com\">关于我们</a>|"
        "<a rel=\"nofollow\" target=\"_blank\" href=\"//about.jd.com/contact/\">联系我们</a>|"
        "<a rel=\"nofollow\" target=\"_blank\" href=\"//zhaopin.jd.com/\">人才招聘</a>|"
        "<a target=\"_blank\" href=\"//club.jd.com/links.aspx\">友情链接</a></div>\n"
        "  <div class=\"copyright\">Copyright&copy;2004-2020&nbsp;&nbsp;京东JD.com&nbsp;版权所有</div>\n"
        "  </div>\n</div></div>\n"
        "<script src=\"//misc.360buyimg.com/??jdf/lib/jquery-1.6.4.js,jdf/1.0.0/unit/base/1.0.0/base.js\">"
        "</script>\n"
        "<script>\n"
        "    seajs.config({paths: {'MISC': '//misc.360buyimg.com', 'MOD_ROOT': '//static.360buyimg.com/item/"
        "default/1.0.37/components', 'PLG_ROOT': '//static.360buyimg.com/item/default/1.0.37/components/"
        "common/plugins', 'JDF_UI': '//misc.360buyimg.com/jdf/1.0.0/ui', 'JDF_UNIT': '//misc.360buyimg.com/"
        "jdf/1.0.0/unit'}});\n"
        "    seajs.use('MOD_ROOT/main/main.js', function (App) { App && App.init(pageConfig.product); });\n"
        "    // for (var i = 0; i < n && j > 0; i++) keeps its angle brackets as script text\n"
        "    if (window.location.hash.indexOf('#comment') > -1 && 1 < 2) { $('#detail').trigger('tab', 3); "
        "}\n"
        "</script>\n"
        "</body>\n</html>\n";
}

// The stock service's StockState for an item it cannot deliver ("无货").
constexpr int OUT_OF_STOCK = 34;

// What the stock route should answer. A default-constructed value means a normal reply with
// skuState 1, StockState 33 and status 200. The setters start again from that default, so that
// nothing of an earlier setting remains.
struct StockAnswer
{
    // The mode decides which fields count: Members uses the two states and the status, Body uses
    // the text and the status, and Stall and HangUp use none of them.
    enum class Mode
    {
        Members,
        Body,
        Stall,
        HangUp
    };
    Mode mode = Mode::Members;
    // An empty optional leaves the member out of the reply altogether. That differs from an
    // optional holding a JSON null, which sends the member with the value null. The same holds for
    // stockState.
    std::optional<nlohmann::json> skuState = nlohmann::json(1);
    std::optional<nlohmann::json> stockState = nlohmann::json(33);
    // Kept as UTF-8 and converted only when a query is answered. Text that GBK cannot represent
    // therefore throws in the route handler, not in the setter that stored it.
    std::string body;
    int status = 200;
};

// The shop serves its stock replies in GBK and says so.
ShopResponse gbkReply(const std::string& utf8, int status)
{
    // Takes UTF-8 and converts it here, so callers must not convert first. Body and declared
    // charset agree whatever the status, and the cookie is sent with error statuses too. Its
    // Domain of .3.cn covers the host c0.3.cn on which the route is registered.
    ShopResponse response = ShopResponse::text(FakeShopItem::toGbk(utf8), "application/json;charset=gbk");
    response.status = status;
    response.setCookie(
        "__jdv=122270672|direct|-|none|-|1608000000000; Domain=.3.cn; Path=/; Max-Age=1296000");
    return response;
}

} // namespace

struct FakeShopItem::State
{
    std::mutex mutex;
    StockAnswer stock;
    int outOfStockQueries = 0;                    // answered "无货" before `stock` is given
    std::deque<FakeShopItem::Throttle> throttles; // answered before either
};

std::string FakeShopItem::toGbk(const std::string& utf8)
{
    const iconv_t raw = iconv_open("GBK", "UTF-8");
    if (raw == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("练习商店无法使用 GBK 编码（iconv）");
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> cd(raw);
    std::string out(utf8.size() + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        throw std::runtime_error("练习商店的文字无法用 GBK 编码");
    out.resize(out.size() - outLeft);
    return out;
}

// Returns UTF-8 text whatever charset is named, and with the placeholder still in it if
// undecodableBytes is set. Use productPageBytes for what is actually sent. The calls must keep
// this order, because elements opened in one are closed in another.
std::string FakeShopItem::productPage(const Page& page, const std::string& charset)
{
    std::string html;
    html.reserve(96 * 1024);
    appendHead(html, page, charset);
    appendTopBars(html);
    appendMenu(html);
    appendCrumb(html, page);
    appendIntro(html);
    appendDetail(html, page);
    appendFooter(html);
    return html;
}

// Both GBK encodings give identical bytes here; they differ only in the header that setItemPage
// chooses.
std::string FakeShopItem::productPageBytes(const Page& page, Encoding encoding)
{
    // The invalid bytes have to be put in after the conversion, since toGbk would reject them. The
    // replacement shortens the page, as two bytes take the place of the 15-character placeholder.
    std::string bytes =
        encoding == Encoding::Utf8 ? productPage(page, "utf-8") : toGbk(productPage(page, "gbk"));
    // 0xFF starts no character in GBK or UTF-8.
    if (const auto mark = bytes.find(UNDECODABLE_MARK); mark != std::string::npos)
        bytes.replace(mark, std::char_traits<char>::length(UNDECODABLE_MARK), "\xFF\xFF");
    return bytes;
}

FakeShopItem::FakeShopItem(FakeShop& shop) : shop_(shop), state_(std::make_shared<State>())
{
    shop_.route("GET", "c0.3.cn", "/stock", [state = state_](const ShopRequest& request) {
        StockAnswer answer;
        std::optional<Throttle> throttle;
        {
            std::lock_guard lock(state->mutex);
            if (!state->throttles.empty()) {
                throttle = state->throttles.front();
                state->throttles.pop_front();
            }
        }
        if (throttle)
            return throttledReply(*state, *throttle, request);
        {
            std::lock_guard lock(state->mutex);
            answer = state->stock;
            if (state->outOfStockQueries > 0) {
                --state->outOfStockQueries;
                answer = StockAnswer{};
                answer.stockState = OUT_OF_STOCK;
            }
        }
        switch (answer.mode) {
        case StockAnswer::Mode::Stall: {
            ShopResponse response;
            response.stall = true;
            return response;
        }
        case StockAnswer::Mode::HangUp: {
            ShopResponse response;
            response.hangUp = true;
            return response;
        }
        case StockAnswer::Mode::Body:
            return gbkReply(answer.body, answer.status);
        case StockAnswer::Mode::Members:
            break;
        }
        const std::string callback = request.queryValue("callback").value_or("jQuery1000000");
        return gbkReply(stockReply(callback, answer.skuState, answer.stockState), answer.status);
    });
}

ShopResponse FakeShopItem::throttledReply(State& state, const Throttle& throttle, const ShopRequest& request)
{
    ShopResponse response;
    if (throttle.status == 200) {
        StockAnswer answer;
        {
            std::lock_guard lock(state.mutex);
            answer = state.stock;
        }
        const std::string callback = request.queryValue("callback").value_or("jQuery1000000");
        response = gbkReply(stockReply(callback, answer.skuState, answer.stockState), 200);
    } else {
        // The gateway's own short page, not the service's JSONP.
        response = ShopResponse::html("<html><body><h1>Too Many Requests</h1></body></html>");
        response.status = throttle.status;
    }
    if (throttle.retryAfter)
        response.headers.emplace_back("Retry-After", *throttle.retryAfter);
    return response;
}

void FakeShopItem::throttleStock(std::vector<Throttle> answers)
{
    std::lock_guard lock(state_->mutex);
    for (Throttle& answer : answers)
        state_->throttles.push_back(std::move(answer));
}

// Renders the page once, at the time of the call, and stores the finished bytes. Changing the Page
// object later has no effect until this is called again. The status does not alter the body, so an
// error status still comes with a full page.
void FakeShopItem::setItemPage(const std::string& sku, const Page& page, Encoding encoding, int status)
{
    std::string contentType;
    // With GbkMetaOnly the header names no charset, so a client can learn the encoding only from
    // the meta tag within the body. In the other two cases header and meta tag agree.
    switch (encoding) {
    case Encoding::GbkDeclared:
        contentType = "text/html; charset=gbk";
        break;
    case Encoding::GbkMetaOnly:
        contentType = "text/html";
        break;
    case Encoding::Utf8:
        contentType = "text/html; charset=utf-8";
        break;
    }
    ShopResponse response = ShopResponse::html(productPageBytes(page, encoding), contentType);
    response.status = status;
    response.setCookie("ipLoc-djd=1-72-2799-0; Domain=.jd.com; Path=/; Max-Age=31536000");
    response.setCookie("__jda=122270672.1608000000000.1608000000.1608000000.1608000000.1; Domain=.jd.com; "
                       "Path=/; Max-Age=15552000");
    setItemReply(sku, response);
}

// Registers any response for the item's path, so sku 123 is served at /123.html on item.jd.com.
// The handler keeps its own copy, so each request gets the same reply and the caller's object need
// not outlive the call.
void FakeShopItem::setItemReply(const std::string& sku, const ShopResponse& response)
{
    shop_.route("GET", "item.jd.com", "/" + sku + ".html",
                [response](const ShopRequest&) { return response; });
}

// Sets a regular reply with the given members; passing nullopt leaves a member out. It also ends
// an earlier body, stall or hang-up setting, but does not touch a running countdown from
// inStockAfter.
void FakeShopItem::setStock(std::optional<nlohmann::json> skuState, std::optional<nlohmann::json> stockState,
                            int status)
{
    std::lock_guard lock(state_->mutex);
    state_->stock = StockAnswer{};
    state_->stock.skuState = std::move(skuState);
    state_->stock.stockState = std::move(stockState);
    state_->stock.status = status;
}

// Only sets the number of out-of-stock answers that come first. What follows them is the stored
// answer, which is in stock by default but not if setStock was given something else. The two can
// be called in either order, since neither resets the other. A new call replaces the remaining
// count, and zero ends the countdown.
void FakeShopItem::inStockAfter(int queries)
{
    std::lock_guard lock(state_->mutex);
    state_->outOfStockQueries = queries;
}

// Sends the text as it is apart from the GBK conversion. No callback is wrapped around it, so a
// body meant to be a valid reply must include the call itself, and any malformed text can be sent
// as well.
void FakeShopItem::setStockBody(const std::string& body, int status)
{
    std::lock_guard lock(state_->mutex);
    state_->stock = StockAnswer{};
    state_->stock.mode = StockAnswer::Mode::Body;
    state_->stock.body = body;
    state_->stock.status = status;
}

// Applies to every query from now on, not just the next one, until another setter replaces it;
// queries still covered by a countdown are answered first.
void FakeShopItem::stallStock()
{
    std::lock_guard lock(state_->mutex);
    state_->stock = StockAnswer{};
    state_->stock.mode = StockAnswer::Mode::Stall;
}

// Lasts until another setter is called, in the same way as stallStock, and likewise yields to a
// running countdown.
void FakeShopItem::hangUpStock()
{
    std::lock_guard lock(state_->mutex);
    state_->stock = StockAnswer{};
    state_->stock.mode = StockAnswer::Mode::HangUp;
}

// Builds the JSONP text callback({...}) in UTF-8, without a closing semicolon. The ordered type
// keeps the members in the order written, with the two states appended last. The descriptive texts
// are fixed and still say the item is in stock when StockState is 34, so only the numbers tell the
// state. Each entry in the initializer must remain a pair starting with a string, or the library
// would build an array and not an object.
std::string FakeShopItem::stockReply(const std::string& callback,
                                     const std::optional<nlohmann::json>& skuState,
                                     const std::optional<nlohmann::json>& stockState)
{
    // The shape of the shop's reply; only skuState and StockState matter to the program.
    nlohmann::ordered_json stock = {
        {"freshEdi", nullptr},
        {"Ext", "YuShou"},
        {"realSkuId", 100012043978LL},
        {"StockStateName", "现货"},
        {"IsPlusSku", false},
        {"area",
         {{"provinceName", "北京"},
          {"cityName", "朝阳区"},
          {"countyName", "三环到四环之间"},
          {"success", true}}},
        {"weightValue", "0.45kg"},
        {"isJDexpress", "0"},
        {"code", 1},
        {"isPurchase", true},
        {"stockDesc", "<strong>有货</strong>"},
        {"serviceInfo", "由<span class=\"hl_red\">京东</span>发货, 并提供售后服务. "},
        {"dcId", "6"},
        {"self_D", {{"vid", 1000004123}, {"cg", "9987:653:655"}, {"vender", "京东自营"}, {"po", "true"}}},
        {"D",
         {{"vid", 1000004123}, {"df", nullptr}, {"cg", "9987:653:655"}, {"type", 0}, {"vender", "京东自营"}}},
    };
    // The spelling matters, because JSON keys are case-sensitive: skuState starts with a small
    // letter, StockState with a capital.
    if (skuState)
        stock["skuState"] = *skuState;
    if (stockState)
        stock["StockState"] = *stockState;
    const nlohmann::ordered_json reply = {{"stock", stock}, {"choseSuit", nlohmann::json::array()}};
    return callback + "(" + reply.dump(-1, ' ', false) + ")";
}
