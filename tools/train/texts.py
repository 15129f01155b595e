"""Texts of the synthetic corpora: a few sentences per language for the
language identifier (training draws random word runs from their words, the
held-out set keeps whole sentences of its own), and the closed English
vocabulary of the recogniser."""

LID_LANGS = ["en", "de", "fr", "es", "it", "nl", "pl", "ru"]

# espeak-ng voice of each label.
ESPEAK_VOICE = {"en": "en-us", "de": "de", "fr": "fr-fr", "es": "es", "it": "it", "nl": "nl", "pl": "pl", "ru": "ru"}
# Some languages also train on a second espeak accent.
ESPEAK_ALT = {"en": "en-gb", "fr": "fr-be", "es": "es-419", "pt": "pt-br"}

LID_TRAIN = {
    "en": [
        "the weather was warm and the children played in the garden until dinner",
        "please send me the report before the meeting starts tomorrow morning",
        "we drove along the coast and stopped at a small town for lunch",
        "my brother works at the hospital and comes home very late at night",
        "could you tell me where the nearest train station is",
        "she bought fresh bread, cheese and apples at the market",
        "the new version of the program runs much faster than the old one",
        "after the rain the streets were quiet and the air smelled clean",
        "I think we should leave early to avoid the traffic on the bridge",
        "they have lived in this house for more than twenty years",
        "the teacher asked every student to read one chapter each week",
        "turn left at the corner and walk straight for about five minutes",
        "our team finished the project on time and under budget",
        "he forgot his keys in the office and had to go back",
        "thank you for your help, it was really kind of you",
        "the museum opens at nine and closes at six in the evening",
    ],
    "de": [
        "das wetter war warm und die kinder spielten bis zum abendessen im garten",
        "bitte schicken sie mir den bericht bevor die sitzung morgen früh beginnt",
        "wir fuhren an der küste entlang und hielten in einer kleinen stadt",
        "mein bruder arbeitet im krankenhaus und kommt sehr spät nach hause",
        "können sie mir sagen wo der nächste bahnhof ist",
        "sie kaufte frisches brot, käse und äpfel auf dem markt",
        "die neue version des programms läuft viel schneller als die alte",
        "nach dem regen waren die straßen ruhig und die luft roch sauber",
        "ich glaube wir sollten früh losfahren um den stau zu vermeiden",
        "sie wohnen seit mehr als zwanzig jahren in diesem haus",
        "der lehrer bat jeden schüler jede woche ein kapitel zu lesen",
        "biegen sie an der ecke links ab und gehen sie geradeaus",
        "unser team hat das projekt pünktlich und günstig abgeschlossen",
        "er hat seine schlüssel im büro vergessen und musste zurückgehen",
        "vielen dank für ihre hilfe, das war wirklich sehr nett",
        "das museum öffnet um neun uhr und schließt um sechs uhr abends",
    ],
    "fr": [
        "il faisait chaud et les enfants ont joué dans le jardin jusqu'au dîner",
        "envoyez-moi le rapport avant le début de la réunion demain matin",
        "nous avons longé la côte et nous sommes arrêtés dans une petite ville",
        "mon frère travaille à l'hôpital et rentre très tard le soir",
        "pouvez-vous me dire où se trouve la gare la plus proche",
        "elle a acheté du pain frais, du fromage et des pommes au marché",
        "la nouvelle version du programme est beaucoup plus rapide que l'ancienne",
        "après la pluie les rues étaient calmes et l'air sentait bon",
        "je pense que nous devrions partir tôt pour éviter les bouchons",
        "ils habitent dans cette maison depuis plus de vingt ans",
        "le professeur a demandé à chaque élève de lire un chapitre par semaine",
        "tournez à gauche au coin de la rue et continuez tout droit",
        "notre équipe a terminé le projet à temps et sans dépasser le budget",
        "il a oublié ses clés au bureau et a dû y retourner",
        "merci beaucoup pour votre aide, c'était vraiment gentil",
        "le musée ouvre à neuf heures et ferme à six heures du soir",
    ],
    "es": [
        "hacía calor y los niños jugaron en el jardín hasta la cena",
        "por favor envíame el informe antes de que empiece la reunión mañana",
        "condujimos por la costa y paramos en un pueblo pequeño para comer",
        "mi hermano trabaja en el hospital y llega a casa muy tarde",
        "puede decirme dónde está la estación de tren más cercana",
        "ella compró pan fresco, queso y manzanas en el mercado",
        "la nueva versión del programa funciona mucho más rápido que la antigua",
        "después de la lluvia las calles estaban tranquilas y el aire olía limpio",
        "creo que deberíamos salir temprano para evitar el tráfico",
        "han vivido en esta casa durante más de veinte años",
        "el profesor pidió a cada alumno que leyera un capítulo cada semana",
        "gire a la izquierda en la esquina y siga todo recto",
        "nuestro equipo terminó el proyecto a tiempo y sin gastar de más",
        "olvidó sus llaves en la oficina y tuvo que volver",
        "muchas gracias por tu ayuda, fue muy amable de tu parte",
        "el museo abre a las nueve y cierra a las seis de la tarde",
    ],
    "it": [
        "faceva caldo e i bambini hanno giocato in giardino fino a cena",
        "per favore mandami il rapporto prima che inizi la riunione domani",
        "abbiamo guidato lungo la costa e ci siamo fermati in un piccolo paese",
        "mio fratello lavora all'ospedale e torna a casa molto tardi",
        "mi può dire dove si trova la stazione più vicina",
        "lei ha comprato pane fresco, formaggio e mele al mercato",
        "la nuova versione del programma è molto più veloce di quella vecchia",
        "dopo la pioggia le strade erano tranquille e l'aria era pulita",
        "penso che dovremmo partire presto per evitare il traffico",
        "abitano in questa casa da più di vent'anni",
        "l'insegnante ha chiesto a ogni studente di leggere un capitolo alla settimana",
        "gira a sinistra all'angolo e prosegui sempre dritto",
        "la nostra squadra ha finito il progetto in tempo",
        "ha dimenticato le chiavi in ufficio ed è dovuto tornare indietro",
        "grazie mille per il tuo aiuto, sei stato davvero gentile",
        "il museo apre alle nove e chiude alle sei di sera",
    ],
    "nl": [
        "het was warm en de kinderen speelden in de tuin tot het avondeten",
        "stuur me alsjeblieft het verslag voordat de vergadering morgen begint",
        "we reden langs de kust en stopten in een klein dorp voor de lunch",
        "mijn broer werkt in het ziekenhuis en komt heel laat thuis",
        "kunt u me vertellen waar het dichtstbijzijnde station is",
        "ze kocht vers brood, kaas en appels op de markt",
        "de nieuwe versie van het programma is veel sneller dan de oude",
        "na de regen waren de straten rustig en rook de lucht fris",
        "ik denk dat we vroeg moeten vertrekken om de file te vermijden",
        "ze wonen al meer dan twintig jaar in dit huis",
        "de leraar vroeg elke leerling om elke week een hoofdstuk te lezen",
        "sla op de hoek linksaf en loop rechtdoor",
        "ons team heeft het project op tijd afgerond",
        "hij vergat zijn sleutels op kantoor en moest terug",
        "heel erg bedankt voor je hulp, dat was echt aardig",
        "het museum gaat om negen uur open en sluit om zes uur",
    ],
    "pl": [
        "było ciepło i dzieci bawiły się w ogrodzie aż do kolacji",
        "proszę przysłać mi raport zanim jutro rano zacznie się spotkanie",
        "jechaliśmy wzdłuż wybrzeża i zatrzymaliśmy się w małym mieście",
        "mój brat pracuje w szpitalu i wraca do domu bardzo późno",
        "czy może mi pan powiedzieć gdzie jest najbliższa stacja",
        "kupiła świeży chleb, ser i jabłka na targu",
        "nowa wersja programu działa dużo szybciej niż stara",
        "po deszczu ulice były ciche a powietrze pachniało świeżo",
        "myślę że powinniśmy wyjechać wcześnie żeby uniknąć korków",
        "mieszkają w tym domu od ponad dwudziestu lat",
        "nauczyciel poprosił każdego ucznia o przeczytanie jednego rozdziału",
        "na rogu proszę skręcić w lewo i iść prosto",
        "nasz zespół skończył projekt na czas",
        "zapomniał kluczy w biurze i musiał wrócić",
        "bardzo dziękuję za pomoc, to było naprawdę miłe",
        "muzeum otwiera się o dziewiątej i zamyka o szóstej wieczorem",
    ],
    "ru": [
        "было тепло и дети играли в саду до самого ужина",
        "пожалуйста пришлите мне отчёт до начала завтрашней встречи",
        "мы ехали вдоль побережья и остановились в маленьком городе",
        "мой брат работает в больнице и возвращается домой очень поздно",
        "скажите пожалуйста где находится ближайший вокзал",
        "она купила свежий хлеб, сыр и яблоки на рынке",
        "новая версия программы работает гораздо быстрее старой",
        "после дождя улицы были тихими и воздух пах свежестью",
        "я думаю нам стоит выехать пораньше чтобы избежать пробок",
        "они живут в этом доме больше двадцати лет",
        "учитель попросил каждого ученика читать одну главу в неделю",
        "на углу поверните налево и идите прямо",
        "наша команда закончила проект вовремя",
        "он забыл ключи в офисе и ему пришлось вернуться",
        "большое спасибо за помощь, это было очень любезно",
        "музей открывается в девять и закрывается в шесть вечера",
    ],
}

# Held-out sentences: never rendered for training, spoken by held-out voices.
LID_HELDOUT = {
    "en": ["hello, this is a dictation test of the native engine",
           "the library will be closed on monday because of the holiday"],
    "de": ["hallo, das ist ein test der spracherkennung auf diesem rechner",
           "die bibliothek bleibt am montag wegen des feiertags geschlossen"],
    "fr": ["bonjour, ceci est un essai de la dictée sur cet ordinateur",
           "la bibliothèque sera fermée lundi à cause du jour férié"],
    "es": ["hola, esta es una prueba de dictado en este ordenador",
           "la biblioteca estará cerrada el lunes por el día festivo"],
    "it": ["ciao, questa è una prova di dettatura su questo computer",
           "la biblioteca resterà chiusa lunedì per la festa"],
    "nl": ["hallo, dit is een test van het dicteren op deze computer",
           "de bibliotheek is maandag gesloten vanwege de feestdag"],
    "pl": ["dzień dobry, to jest próba dyktowania na tym komputerze",
           "biblioteka będzie zamknięta w poniedziałek z powodu święta"],
    "ru": ["здравствуйте, это проверка диктовки на этом компьютере",
           "библиотека будет закрыта в понедельник из-за праздника"],
}

# Every espeak-ng voice variant except the held-out ones (and whispering).
TRAIN_VARIANTS = ["adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio", "aunty", "belinda", "benjamin",
                  "boris", "caleb", "david", "Demonic", "Denis", "Diogo", "ed", "edward2", "Gene", "Gene2", "gustave",
                  "announcer", "Henrique", "Hugo", "iven", "iven2", "iven3", "iven4", "Jacky", "john", "kaukovalta",
                  "Lee", "linda", "marcelo", "Marco", "Mario", "max", "Michael", "michel", "miguel", "Mike", "Mr",
                  "Nguyen", "pablo", "paul", "pedro", "RicishayMax", "RicishayMax2", "RicishayMax3", "rob", "robert",
                  "robosoft", "robosoft2", "robosoft3", "robosoft4", "robosoft5", "robosoft6", "robosoft7",
                  "robosoft8", "steph", "steph2", "steph3", "Storm", "Tweaky", "UniRobot", "zac", "anikaRobot",
                  "AnxiousAndy", "f1", "f2", "f3", "f4", "grandpa", "klatt", "klatt2", "klatt4", "klatt5", "klatt6",
                  "m1", "m2", "m3", "m4", "m5", "m6", "m7", "norbert", "sandro", "shelby", "victor", "croak",
                  "grandma"]
HELDOUT_VARIANTS = ["m8", "f5", "klatt3", "edward", "quincy", "anika", "travis"]

# The recognisers' closed English vocabulary: common words that are one Qwen2
# token with their leading space, without homophones espeak-ng says alike
# (one of to/two/too, no/know, see/sea, ... is kept), so the words can be
# told apart from the sound alone.
ASR_WORDS = """
the of and to a in is it you that he was for on are with as his they be at one have this from or had
by hot word but what some we can out other were all when up use your how said an each she which do
if will way about many then them would like so these her long make thing him has look more day could
go come did number sound no most people my over water than call first who may down side been now
find any work part take get place made live where after back little only round man year came show
every good me give our under name very through just form great think say help low line turn cause
much mean before move right boy old same tell does set three want air well also play small end put
home hand large add even land must big high such follow act why ask men change went light kind off
need house picture try us again animal point mother world near build self earth father head stand
own page should country found answer school grow study still learn plant cover food sun between
state keep eye never last let thought city tree cross farm hard start might story saw far draw left
late run while press close night real life few north open seem together next white children begin
got walk example paper group always music those both mark often letter until mile river car feet
care second book carry took room mountain stop horse girl bird dog family door black wind ship fire
told top king fast sing listen table morning rain cold town dark box field gave green ocean warm
blue deep moon island test ran bring
""".split()

# Frequent short words: sentences draw from these more often, as speech does.
ASR_FUNCTION_WORDS = """the of and to a in is it you that he was for on are with as his they at
this from or by but what we can all your how an she which do if will my me our us them her him""".split()

# Sentences of vocabulary words that no training clip renders: the held-out
# set of the recogniser and the main job's dictation.
ASR_HELDOUT = [
    "the small boy saw a big black dog near the river",
    "my mother will bring the food home before night",
    "we need more water for the long walk",
    "the children play music in the school room",
    "she told me a story about the king and his horse",
    "open the door and let the cold air in",
    "my father found an old book under the table",
    "the ship came back to the island in the morning",
    "they want to build a white house near the mountain",
    "it was a warm day and the sun was high",
    "he gave the girl a long letter",
    "the bird will sing when the rain is over",
    "our town has a large green field",
    "we think the test was hard but good",
    "put the blue box on the top of the car",
    "the man ran fast to stop the fire",
    "listen to the wind in the tree",
    "every family has a story to tell",
    "the dark moon was over the deep ocean",
]
ASR_DEMO_SENTENCE = "the small boy saw a big black dog near the river"
