"""File names as people named them on DOS and Windows machines, in the
languages whose code pages untessel detects, and archives made of them.

The words below are written by hand for this corpus (they are not taken
from the word lists that the detector learned from).  Two sets: MAIN, which
the detector was tuned on, and HELD_OUT, other words of the same kind,
which checks that the tuning did not fit MAIN alone.

archives(words, seed) yields (encoding, size, [stored names], [text names])
for each code page that served each language: archives of 1, 2, 4, 8 and 16
names, DOS names (8.3, upper case) and long names, with extensions, numbers
and dates, some plain ASCII names mixed in."""

import random

# Which code pages served each language (as -e spells them), and the
# Python codec that writes each.
PAGES = {
    "ru": ["CP866", "CP1251"], "uk": ["CP866", "CP1251"], "bg": ["CP866", "CP1251"],
    "de": ["CP437", "CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "fr": ["CP437", "CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "es": ["CP437", "CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "it": ["CP437", "CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "sv": ["CP437", "CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "nl": ["CP437", "CP850", "CP1252", "ISO-8859-1"],
    "pt": ["CP850", "CP1252", "ISO-8859-1", "ISO-8859-15"],
    "da": ["CP850", "CP1252", "ISO-8859-1"],
    "nb": ["CP850", "CP1252", "ISO-8859-15"],
    "cs": ["CP852", "CP1250"], "sk": ["CP852", "CP1250"], "pl": ["CP852", "CP1250"],
    "hu": ["CP852", "CP1250"], "hr": ["CP852", "CP1250"], "sl": ["CP852", "CP1250"],
    "ja": ["SHIFT_JIS", "CP932"],
    "en": ["IBM037"],
}
CODECS = {
    "CP437": "cp437", "CP850": "cp850", "CP852": "cp852", "CP866": "cp866",
    "CP1250": "cp1250", "CP1251": "cp1251", "CP1252": "cp1252", "ISO-8859-1": "latin-1",
    "ISO-8859-15": "iso8859-15", "SHIFT_JIS": "shift_jis", "CP932": "cp932",
    "IBM037": "cp037", "UTF-8": "utf-8",
}
SIZES = (1, 2, 4, 8, 16)

# ------------------------------------------------------------ words

MAIN = {
    "ru": "отчёт договор счёт письмо приказ заявка смета баланс зарплата таблица справка "
          "протокол сотрудники клиенты поставщики бухгалтерия налоги расходы доходы склад "
          "накладная акт сверки программа рисунок фото отпуск документы новый старый копия "
          "черновик квартал годовой итоги",
    "uk": "звіт договір рахунок лист наказ заява кошторис зарплата таблиця довідка протокол "
          "працівники клієнти постачальники податки витрати прибуток склад програма малюнок "
          "відпустка документи новий копія чернетка квартал річний підсумки їжа",
    "bg": "отчет договор сметка писмо заповед заявление бюджет заплата таблица справка "
          "протокол служители клиенти доставчици счетоводство данъци разходи приходи склад "
          "програма снимка отпуск документи нов копие чернова тримесечие годишен",
    "de": "Bericht Übersicht Angebot Rechnung Kündigung Bestellung Prüfung Größe Straße Gebühren "
          "Bürgschaft Lösung Änderung März Jährlich Müller Schröder Grüße Vorläufig Überweisung "
          "Öffnungszeiten Zusammenfassung Präsentation Entwürfe Gehälter Büro Fußball Schlüssel "
          "Verträge Rückmeldung",
    "fr": "rapport résumé réunion facture élève année été comptes présentation données "
          "procès-verbal équipe réponse création déménagement dépenses reçu fiche paie "
          "numéros à faire très Noël château forêt fenêtre garçon leçon français mémoire "
          "bibliothèque",
    "es": "informe reunión factura año señor niño presupuesto contraseña teléfono dirección "
          "canción imágenes búsqueda economía compañía pequeño información resumen público "
          "número práctica lección examen cálculo estadística mañana",
    "pt": "relatório reunião orçamento ações informação pagamento serviço avaliação "
          "apresentação cópia endereço lição contrato preço gestão decisão três mês caução "
          "formulário família educação saúde",
    "it": "relazione riunione fattura attività città perché società università più "
          "preventivo contabilità qualità bilancio verbale caffè lunedì proprietà "
          "dipendenti modalità virtù opportunità",
    "nl": "verslag vergadering factuur begroting overzicht offerte één café privé "
          "ideeën coördinatie financiële geïnteresseerd reünie cliënt overleg rapport "
          "beëindiging",
    "sv": "rapport möte faktura budget översikt årsredovisning löner kalender förslag "
          "utvärdering beställning ändringar följebrev ansökan kostnadsförslag "
          "försäljning leverantör månad",
    "da": "rapport møde faktura budget oversigt årsregnskab lønninger forslag ændringer "
          "ansøgning kunder leverandører måned økonomi prøve tilbud bestilling regnskab",
    "nb": "rapport møte faktura budsjett oversikt årsregnskap lønn forslag endringer søknad "
          "kunder leverandører måned økonomi prøve tilbud bestilling kjøp",
    "cs": "zpráva smlouva faktura rozpočet přehled účetnictví mzdy objednávka nabídka "
          "změny žádost zákazníci dodavatelé měsíc výkaz daně výplata schůze ředitel "
          "zápis koupě příloha",
    "sk": "správa zmluva faktúra rozpočet prehľad účtovníctvo mzdy objednávka ponuka "
          "zmeny žiadosť zákazníci dodávatelia mesiac výkaz dane výplata porada riaditeľ "
          "zápisnica príloha",
    "pl": "sprawozdanie umowa faktura budżet przegląd księgowość płace zamówienie oferta "
          "zmiany wniosek klienci dostawcy miesiąc zestawienie podatki wypłata zebranie "
          "dyrektor załącznik źródła",
    "hu": "jelentés szerződés számla költségvetés áttekintés könyvelés bérek megrendelés "
          "ajánlat változások kérelem ügyfelek szállítók hónap kimutatás adók értekezlet "
          "igazgató melléklet összesítő",
    "hr": "izvješće ugovor račun proračun pregled računovodstvo plaće narudžba ponuda "
          "promjene zahtjev kupci dobavljači mjesec izvještaj porezi sastanak ravnatelj "
          "prilog đaci",
    "sl": "poročilo pogodba račun proračun pregled računovodstvo plače naročilo ponudba "
          "spremembe zahteva kupci dobavitelji mesec izkaz davki sestanek ravnatelj "
          "priloga čistilka",
    "ja": "報告書 契約書 請求書 見積書 議事録 会議 売上 経費 予算 資料 名簿 顧客 "
          "社員 給与 写真 旅行 年賀状 テスト データ ファイル メモ リスト バックアップ "
          "プレゼン 新しい 古い てがみ おしらせ ｶﾞｲﾄﾞ ﾃﾞｰﾀ",
    "en": "report letter budget invoice minutes summary draft notes backup customers "
          "Müller Größe",
}

HELD_OUT = {
    "ru": "заказ журнал ведомость расписание инструкция отзыв реестр поручение "
          "командировка премия перечень задание чертёж объявление благодарность",
    "uk": "замовлення журнал відомість розклад інструкція відгук реєстр доручення "
          "відрядження премія перелік завдання креслення оголошення подяка",
    "bg": "поръчка дневник ведомост разписание инструкция отзив регистър пълномощно "
          "командировка премия списък задача чертеж обява благодарност",
    "de": "Gebäude Kündigungsfrist Abschlussprüfung Geschäftsbericht Führerschein Gemüse "
          "Frühstück Tätigkeit Übergabe Außendienst Zuständigkeit Spülmaschine Löhne",
    "fr": "société élection télécharger dossier général sécurité réservé répertoire "
          "congés inventaire théâtre crèche fête hôtel",
    "es": "solicitud campaña gráfico artículo diseño vacaciones período tamaño "
          "razón geografía matemáticas",
    "pt": "reclamação conclusão vendas catálogo manutenção página comissão "
          "situação período açúcar",
    "it": "contratto scadenza spedizione indirizzo perciò già però novità età "
          "attualità",
    "nl": "notulen jaarverslag personeel vakantie aanvraag ingeleverd zeeën "
          "reëel",
    "sv": "protokoll semester personal ansökningar kvitto räkning påminnelse "
          "tjänsteresa större",
    "da": "referat ferie personale kvittering påmindelse rejse større både",
    "nb": "referat ferie personale kvittering påminnelse reise større både",
    "cs": "pojištění cestovné dovolená výroční zaměstnanci oprava šablona "
          "týden účtenka",
    "sk": "poistenie cestovné dovolenka výročná zamestnanci oprava šablóna "
          "týždeň účtenka",
    "pl": "ubezpieczenie podróż urlop roczny pracownicy naprawa szablon "
          "tydzień rachunek święta",
    "hu": "biztosítás utazás szabadság éves dolgozók javítás sablon hét nyugta "
          "ünnepek",
    "hr": "osiguranje putovanje godišnji zaposlenici popravak predložak tjedan "
          "potvrda blagdani",
    "sl": "zavarovanje potovanje dopust letni zaposleni popravilo predloga teden "
          "potrdilo praznični",
    "ja": "取扱説明書 日報 月報 申請書 企画書 在庫 発注 納品書 領収書 "
          "アンケート スケジュール マニュアル カタログ ｼｮｳﾋﾝ",
    "en": "agenda forecast payroll expenses schedule Übung Straße",
}

# Plain ASCII names found beside the others.
ASCII_NAMES = ["README.TXT", "SETUP.EXE", "CONFIG.SYS", "AUTOEXEC.BAT", "IMG_0012.JPG",
               "budget2019.xls", "notes.txt", "INSTALL.BAT", "logo.bmp", "Q3-2001.WK1",
               "data01.dbf", "letter.doc", "BACKUP.ZIP", "scan0004.tif"]

DOS_EXTENSIONS = ["DOC", "TXT", "XLS", "WK1", "DBF", "WRI", "BAK", "PCX", "ZIP", "WPD"]
LONG_EXTENSIONS = ["doc", "txt", "xls", "pdf", "docx", "rtf", "jpg", "ppt", "xlsx", "odt"]


def _words(language, table):
    return table[language].split()


def _upper(word, language):
    return word.upper() if language != "ja" else word


def _name(rng, language, words):
    """One file name in one of the styles people used."""
    w = rng.choice(words)
    style = rng.randrange(7)
    if style == 0:  # 8.3, upper case
        base = _upper(w, language)[:8 if language != "ja" else 4]
        return "%s.%s" % (base, rng.choice(DOS_EXTENSIONS))
    if style == 1:  # 8.3 with a number
        base = _upper(w, language)[:6 if language != "ja" else 3]
        return "%s%02d.%s" % (base, rng.randrange(100), rng.choice(DOS_EXTENSIONS))
    if style == 2:  # two words, long name
        w2 = rng.choice(words)
        sep = rng.choice([" ", "_", "-"]) if language != "ja" else rng.choice(["", "_", " "])
        return "%s%s%s.%s" % (w.capitalize(), sep, w2, rng.choice(LONG_EXTENSIONS))
    if style == 3:  # a word and a date
        return "%s %04d-%02d-%02d.%s" % (w, rng.randrange(1995, 2010), rng.randrange(1, 13),
                                         rng.randrange(1, 29), rng.choice(LONG_EXTENSIONS))
    if style == 4:  # a word and a year
        return "%s_%d.%s" % (w.capitalize(), rng.randrange(1990, 2010), rng.choice(LONG_EXTENSIONS))
    if style == 5:  # a word, a number in brackets
        return "%s (%d).%s" % (w, rng.randrange(1, 9), rng.choice(LONG_EXTENSIONS))
    # lower case
    return "%s.%s" % (w.lower(), rng.choice(LONG_EXTENSIONS))


def _fits(name, encoding):
    try:
        data = name.encode(CODECS[encoding])
    except UnicodeEncodeError:
        return None
    if len(data) > 31 or b"\\" in data or (encoding == "SHIFT_JIS" and b"~" in data):
        return None
    return data


def archives(table=MAIN, seed=1, per_size=20):
    """The corpus: (encoding, size, stored names, text names) for each
    language and code page that served it, `per_size` archives of each
    size."""
    rng = random.Random(seed)
    for language in sorted(table):
        words = _words(language, table)
        for encoding in PAGES[language]:
            for size in SIZES:
                for _ in range(per_size):
                    names, texts = [], []
                    while len(names) < size:
                        # About one name in four is plain ASCII, but never
                        # the only name.
                        if size > 1 and rng.random() < 0.25 and len(names) < size - 1:
                            text = rng.choice(ASCII_NAMES)
                        else:
                            text = _name(rng, language, words)
                        data = _fits(text, encoding)
                        if data is None or text in texts:
                            continue
                        if len(names) == size - 1 and all(max(n) < 0x80 for n in names) and \
                                max(data) < 0x80:
                            continue  # at least one name is not ASCII
                        if encoding == "IBM037" or max(data) >= 0x80 or len(names) > 0:
                            names.append(data)
                            texts.append(text)
                    yield encoding, size, names, texts


def decodes_right(encoding, names, texts):
    """Whether `encoding` reads every stored name as it was written."""
    try:
        return [n.decode(CODECS[encoding]) for n in names] == texts
    except (UnicodeDecodeError, KeyError, LookupError):
        return False
